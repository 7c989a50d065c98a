#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dsp/clipper.h"
#include "dsp/exponential.h"
#include "host/pedal/emulated_runner.h"
#include "host/pedal/image_cost.h"
#include "tests/image/image_files.h"
#include "tests/image/image_mutants.h"
#include "tools/inspect.h"

namespace {

using kestrovaine::host::EmulatedLayout;
using kestrovaine::host::EmulatedRunner;
using kestrovaine::host::EmulatedRunnerOptions;
using kestrovaine::host::Emulator;
using kestrovaine::host::makeEmulatedRunner;
using kestrovaine::host::makeNativeRunner;
using kestrovaine::host::RunFlagSchedule;

enum class Signal { noise, loud, tiny, silence, impulse, hostile };

struct Step {
    bool init = false;
    KnobParams knobs{};
    uint32_t frames = 0;
    RunFlagSchedule flag{};
    uint32_t unused = 0;
    Signal signal = Signal::noise;
};

Step initWith(KnobParams k) {
    return {true, k};
}
Step run(KnobParams k, uint32_t frames, Signal s = Signal::noise, RunFlagSchedule flag = {},
         uint32_t unused = 0) {
    return {false, k, frames, flag, unused, s};
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

std::vector<Scenario> corpus() {
    const KnobParams mid{50, 50, 50, 50, 50};
    const KnobParams low{0, 0, 0, 0, 0};
    const KnobParams high{100, 100, 100, 100, 100};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Scenario> s;
    s.push_back({"knobs at rest",
                 {initWith(mid), run(mid, 128), run(mid, 128), run(mid, 64, Signal::impulse),
                  run(mid, 200, Signal::hostile)}});
    s.push_back({"gain and master moving",
                 {initWith({0, 0, 50, 50, 50}), run({100, 100, 50, 50, 50}, 700),
                  run({100, 100, 50, 50, 50}, 300), run({20, 80, 50, 50, 50}, 400),
                  run({63, 7, 50, 50, 50}, 200, Signal::loud)}});
    std::vector<Step> tone = {initWith({50, 50, 0, 0, 0})};
    for (int i = 0; i < 12; ++i) tone.push_back(run({50, 50, 100, 100, 100}, 16));
    for (int i = 0; i < 3; ++i) tone.push_back(run({50, 50, 0, 37, 100}, 0));
    for (int i = 0; i < 2; ++i)
        tone.push_back(run({50, 50, 90, 0, 20}, 24, Signal::noise, RunFlagSchedule::zeroAtEntry()));
    tone.push_back(run({50, 50, 90, 0, 20}, 64));
    s.push_back({"tone moving, empty and flag-zero calls", tone});
    const KnobParams set{70, 30, 60, 40, 80};
    s.push_back(
        {"block splits",
         {initWith(set), run(set, 1), run(set, 7), run(set, 93), run(set, 200), run(set, 3)}});
    s.push_back({"flag dropped after frame k",
                 {initWith(set), run(high, 50, Signal::noise, RunFlagSchedule::dropAfterFrame(0)),
                  run(high, 50, Signal::noise, RunFlagSchedule::dropAfterFrame(17)),
                  run(high, 50, Signal::noise, RunFlagSchedule::dropAfterFrame(49)),
                  run(high, 50, Signal::noise, RunFlagSchedule{3, 2}), run(high, 20)}});
    s.push_back({"re-Init",
                 {initWith(low), run(high, 300), initWith({80, 20, 10, 90, 40}), run(set, 100),
                  initWith(low), run(low, 100)}});
    s.push_back({"extreme inputs and knobs",
                 {initWith(high), run(high, 100, Signal::loud), run(high, 100, Signal::tiny),
                  run(high, 100, Signal::silence), run({-10, 150, nan, 1e9f, -inf}, 100),
                  run(low, 100, Signal::tiny), run(mid, 30, Signal::noise, {}, 0xDEADBEEF),
                  run(high, 200, Signal::hostile)}});
    // Master's first step from 0.0001 lands on its target, -0.
    s.push_back(
        {"master stepping onto -0",
         {initWith({50, 0.01f, 50, 50, 50}), run({50, -0.0f, 50, 50, 50}, 64, Signal::silence)}});
    return s;
}

// Deterministic input; the second sample of each frame holds something the module must ignore.
std::vector<float> input(Signal s, uint32_t frames, uint32_t seed) {
    std::vector<float> v(2 * frames);
    uint32_t x = 0x9E3779B9u * (seed + 1);
    for (uint32_t n = 0; n < frames; ++n) {
        x = x * 1664525u + 1013904223u;
        const float u = static_cast<float>(x >> 8) / 16777216.0f * 2.0f - 1.0f;
        float sample = 0;
        switch (s) {
            case Signal::noise:
                sample = 0.4f * u + 0.3f * std::sin(0.05f * static_cast<float>(n));
                break;
            case Signal::loud:
                sample = 20.0f * u;
                break;
            case Signal::tiny:
                sample = 1e-39f * u;
                break;
            case Signal::silence:
                sample = 0;
                break;
            case Signal::impulse:
                sample = n % 32 == 0 ? 1.0f : 0.0f;
                break;
            case Signal::hostile: {
                // What the input limit must catch, between ordinary samples.
                const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     3e38f,
                                     -2e34f,
                                     1e34f,
                                     -0.0f,
                                     1e-45f};
                sample = n % 2 == 0 ? odd[(n / 2) % 8] : 0.4f * u;
                break;
            }
        }
        v[2 * n] = sample;
        v[2 * n + 1] = -777.0f - static_cast<float>(n);
    }
    return v;
}

uint32_t expectedReads(const Step& step) {
    if (step.frames == 0) return 0;
    uint32_t processed = step.frames;
    for (uint32_t n = 0; n <= step.frames; ++n) {
        if (!step.flag.readsNonZero(n)) {
            processed = n;
            break;
        }
    }
    if (processed == 0) return 1;
    return processed == step.frames ? step.frames + 1 : processed + 1;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Runs the corpus on the module linked into this program and on the image; every buffer must
// match bit for bit and the flag must be read exactly as often as the frame loop allows.
void expectSameAsNative(EmulatedRunner& emulated) {
    auto native = makeNativeRunner();
    uint32_t seed = 0;
    for (const Scenario& scenario : corpus()) {
        SCOPED_TRACE(scenario.name);
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE(::testing::Message() << "step " << i);
            if (step.init) {
                native->init(step.knobs);
                emulated.init(step.knobs);
                continue;
            }
            const std::vector<float> before = input(step.signal, step.frames, seed++);
            std::vector<float> a = before, b = before;
            native->process(a, step.knobs, step.flag, step.unused);
            emulated.process(b, step.knobs, step.flag, step.unused);
            ASSERT_TRUE(sameBits(a, b)) << "first frame differing: " << [&] {
                for (size_t k = 0; k < a.size(); ++k)
                    if (std::memcmp(&a[k], &b[k], 4) != 0)
                        return std::to_string(k / 2) + " (" + std::to_string(a[k]) + " vs " +
                               std::to_string(b[k]) + ")";
                return std::string("none");
            }();
            const uint32_t reads = expectedReads(step);
            EXPECT_EQ(emulated.lastFlagReads(), reads);
            if (native->lastFlagReads()) {
                EXPECT_EQ(native->lastFlagReads(), reads);
            }
            const uint32_t processed = reads == 0 ? 0 : reads - 1;
            for (size_t k = 2 * processed; k < b.size(); ++k)
                ASSERT_EQ(std::memcmp(&b[k], &before[k], 4), 0) << k;
            for (size_t n = 0; n < processed; ++n)
                ASSERT_EQ(std::memcmp(&b[2 * n], &b[2 * n + 1], 4), 0) << n;
        }
    }
}

// Every check runs on both emulators: the fastest, which renders, and Unicorn, which counts each
// instruction and models cycles.
class Emulated : public ::testing::TestWithParam<Emulator> {
  protected:
    void SetUp() override { KESTROVAINE_REQUIRE_IMAGE(mainImagePath); }
    std::unique_ptr<EmulatedRunner> make(const std::string& path,
                                         EmulatedRunnerOptions options = {}) const {
        options.emulator = GetParam();
        return makeEmulatedRunner(path, options);
    }
    // Process, its entry replaced by the halfwords, fails the call giving the reason.
    void expectProcessFails(const std::string& name, const std::vector<uint16_t>& halfwords,
                            const std::string& reason) const;
};

INSTANTIATE_TEST_SUITE_P(On, Emulated, ::testing::Values(Emulator::fastest, Emulator::unicorn),
                         [](const ::testing::TestParamInfo<Emulator>& i) {
                             return i.param == Emulator::unicorn ? "Unicorn" : "Fastest";
                         });

TEST_P(Emulated, ImageEqualsNativeLibraryBitForBit) {
    auto runner = make(mainImagePath);
    EXPECT_EQ(runner->info().name, "Kestrovaine");
    EXPECT_EQ(runner->info().algorithmId, 0x0300000Fu);
    expectSameAsNative(*runner);
}

TEST_P(Emulated, ImageWithMovwMovtPairsEqualsNativeLibraryBitForBit) {
    KESTROVAINE_REQUIRE_IMAGE(movwImagePath);
    auto runner = make(movwImagePath);
    expectSameAsNative(*runner);
}

TEST_P(Emulated, ImageLoadedElsewhereGivesTheSameBits) {
    EmulatedRunnerOptions options;
    options.bases = {0x01000000, 0x00008000, 0x02000000};
    auto elsewhere = make(mainImagePath, options);
    auto usual = make(mainImagePath);
    EXPECT_NE(elsewhere->loaded().descriptor.processEntry, usual->loaded().descriptor.processEntry);
    const KnobParams k{60, 40, 30, 70, 50};
    elsewhere->init(k);
    usual->init(k);
    std::vector<float> a = input(Signal::noise, 300, 7), b = a;
    elsewhere->process(a, {90, 10, 30, 70, 50});
    usual->process(b, {90, 10, 30, 70, 50});
    EXPECT_TRUE(sameBits(a, b));
}

TEST_P(Emulated, EntryRoutineReturnsZero) {
    auto runner = make(mainImagePath);
    const uint32_t entry = runner->loaded().entry;
    EXPECT_EQ(runner->call(entry, {}), 0u);
    const uint32_t args[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(runner->call(entry, args), 0u);
}

// What an integrator reserves for the audio thread: the deepest call, Process with every knob
// moving (each coefficient update runs), stays within 1.25 KB of stack, Init within 640 bytes, in
// both images.
TEST_P(Emulated, StackUseStaysWithinWhatTheReadmeStates) {
    for (const auto& [path, name] : {std::pair{mainImagePath, "processStackBytes"},
                                     std::pair{singlePrecisionImagePath, "processStackBytesSp"}}) {
        SCOPED_TRACE(path);
        KESTROVAINE_REQUIRE_IMAGE(path);
        auto runner = make(path);
        runner->init({0, 0, 0, 0, 0});
        EXPECT_GT(runner->lastStackBytes(), 0u);
        EXPECT_LE(runner->lastStackBytes(), 640u);
        std::vector<float> frames = input(Signal::noise, 64, 3);
        runner->process(frames, {100, 100, 100, 100, 100});
        EXPECT_GE(runner->lastStackBytes(), 900u) << "the call holds the chain's histories";
        EXPECT_LE(runner->lastStackBytes(), 1280u);
        RecordProperty(name, std::to_string(runner->lastStackBytes()));
    }
}

// The module may write its RAM, the stack and the buffer it was lent, nothing else: the calls
// below make it write just past each of those or into what it may only read.
TEST_P(Emulated, WriteOutsideRamStackAndBufferFailsTheCall) {
    auto runner = make(mainImagePath);
    runner->init({50, 50, 50, 50, 50});
    const auto& image = runner->image();
    const auto& bases = runner->loaded().bases;
    const uint32_t memset = image.addressOf(*image.findSymbol("memset"), bases);
    const uint32_t ramEnd =
        bases[kestrovaine::host::state] + image.regions()[kestrovaine::host::state].size;
    runner->guestBuffer(64);
    const uint32_t inRam[] = {ramEnd - 8, 0, 8};
    EXPECT_NO_THROW(runner->call(memset, inRam));
    struct Case {
        const char* what;
        std::vector<uint32_t> args;
        uint32_t writable;
        uint32_t address;
    };
    const Case cases[] = {
        {"just past the module's RAM", {ramEnd - 4, 0, 8}, 0, ramEnd},
        {"the knob block", {EmulatedLayout::knobBlock, 0, 4}, 0, EmulatedLayout::knobBlock},
        {"the run flag", {EmulatedLayout::runFlag, 0, 1}, 0, EmulatedLayout::runFlag},
        {"the code",
         {bases[kestrovaine::host::code] + 64, 0, 4},
         0,
         bases[kestrovaine::host::code] + 64},
        {"the constants",
         {bases[kestrovaine::host::constants], 0, 4},
         0,
         bases[kestrovaine::host::constants]},
        {"past the lent buffer", {EmulatedLayout::buffer, 0, 24}, 16, EmulatedLayout::buffer + 16},
        {"below the stack",
         {EmulatedLayout::stackBottom - 4, 0, 4},
         0,
         EmulatedLayout::stackBottom - 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream address;
        address << "0x" << std::hex << c.address;
        EXPECT_THAT([&] { runner->call(memset, c.args, c.writable); },
                    ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
                        ::testing::HasSubstr("outside"), ::testing::HasSubstr(address.str()))));
    }
    // Process told of more frames than it was lent: the write of frame 2 is caught.
    const uint32_t process = runner->loaded().descriptor.processEntry;
    const uint32_t args[] = {EmulatedLayout::buffer, 4, EmulatedLayout::knobBlock, 0,
                             EmulatedLayout::runFlag};
    runner->guestBuffer(64);
    EXPECT_THAT([&] { runner->call(process, args, 16); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::HasSubstr("outside the module's RAM, the stack and the buffer")));
}

std::string hexOf(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Each region ends where its bytes end, not at the end of its page: a read of the last word
// works, a read of the word after it fails and names the region. The default layout ends each
// region on a page boundary; bases given by the caller leave the data regions ending inside a
// page, where callbacks check the end.
TEST_P(Emulated, ReadJustPastARegionsEndFailsNamingTheRegion) {
    using kestrovaine::host::RegionBases;
    struct Layout {
        const char* what;
        std::optional<RegionBases> bases;
        std::vector<int> regions;
    };
    const Layout layouts[] = {
        {"default bases",
         std::nullopt,
         {kestrovaine::host::code, kestrovaine::host::constants, kestrovaine::host::state}},
        {"page-aligned bases",
         RegionBases{0x01000000, 0x00008000, 0x02000000},
         {kestrovaine::host::constants, kestrovaine::host::state}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        EmulatedRunnerOptions options;
        options.bases = layout.bases;
        auto runner = make(mainImagePath, options);
        runner->init({50, 50, 50, 50, 50});
        const auto& image = runner->image();
        const auto& bases = runner->loaded().bases;
        const uint32_t memcpy = image.addressOf(*image.findSymbol("memcpy"), bases);
        runner->guestBuffer(16);
        for (int r : layout.regions) {
            const char* name = kestrovaine::host::regionNames[r];
            SCOPED_TRACE(name);
            const uint32_t end = bases[r] + image.regions()[r].size;
            ASSERT_NE(image.regions()[r].size % 0x1000, 0u) << "whole pages would show nothing";
            const uint32_t lastWord[] = {EmulatedLayout::buffer, end - 4, 4};
            EXPECT_NO_THROW(runner->call(memcpy, lastWord, 4));
            const uint32_t pastEnd[] = {EmulatedLayout::buffer, end, 4};
            EXPECT_THAT([&] { runner->call(memcpy, pastEnd, 4); },
                        ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
                            ::testing::HasSubstr("read of"), ::testing::HasSubstr(hexOf(end)),
                            ::testing::HasSubstr(std::string("past the end of ") + name))));
        }
        std::vector<float> frames = input(Signal::noise, 32, 2);
        EXPECT_NO_THROW(runner->process(frames, {60, 40, 50, 50, 50}));
    }
}

// The real image with regions grown as far as the loader allows: inspect accepts each, and the
// pedal lays it out with every region's end still followed by unmapped memory and renders the
// real image's bits.
TEST_P(Emulated, EveryLayoutInspectAcceptsIsServed) {
    using kestrovaine::host::maxRegionBytes;
    struct Growth {
        const char* what;
        std::vector<std::pair<std::string, uint32_t>> sizes;
    };
    const Growth growths[] = {
        {"ER_SROM just over 768 KB", {{"ER_SROM", (768u << 10) + 8}}},
        {"every region at the limit",
         {{"ER_IROM", maxRegionBytes}, {"ER_SROM", maxRegionBytes}, {"ER_IRAM", maxRegionBytes}}},
    };
    const std::vector<uint8_t> original = readFile(mainImagePath);
    const kestrovaine::testing::Layout layout(original);
    const KnobParams knobs{70, 30, 60, 40, 80};
    std::vector<float> expected = input(Signal::noise, 256, 3);
    auto real = make(mainImagePath);
    real->init(knobs);
    real->process(expected, knobs);
    for (const Growth& g : growths) {
        SCOPED_TRACE(g.what);
        std::vector<uint8_t> bytes = original;
        for (const auto& [region, size] : g.sizes)
            kestrovaine::testing::enlargeRegion(bytes, layout, region, size);
        const std::string path = ::testing::TempDir() + "/grown_" +
                                 (GetParam() == Emulator::unicorn ? "unicorn" : "fastest") + ".axf";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        std::ostringstream out, err;
        EXPECT_EQ(kestrovaine::tools::runInspect(path, out, err), 0) << out.str();
        auto runner = make(path);
        std::filesystem::remove(path);
        const auto& image = runner->image();
        const auto& bases = runner->loaded().bases;
        for (const auto& [region, size] : g.sizes) {
            SCOPED_TRACE(region);
            const auto r =
                static_cast<int>(std::find(kestrovaine::host::regionNames.begin(),
                                           kestrovaine::host::regionNames.end(), region) -
                                 kestrovaine::host::regionNames.begin());
            ASSERT_EQ(image.regions()[r].size, size);
            const uint32_t memcpy = image.addressOf(*image.findSymbol("memcpy"), bases);
            runner->guestBuffer(16);
            const uint32_t end = bases[r] + size;
            const uint32_t pastEnd[] = {EmulatedLayout::buffer, end, 4};
            EXPECT_THAT([&] { runner->call(memcpy, pastEnd, 4); },
                        ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
                            ::testing::HasSubstr(hexOf(end)),
                            ::testing::HasSubstr(std::string("past the end of ") + region))));
        }
        runner->init(knobs);
        std::vector<float> frames = input(Signal::noise, 256, 3);
        runner->process(frames, knobs);
        EXPECT_TRUE(sameBits(frames, expected));
    }
}

// The main image with the halfwords at Process's entry replaced, written to a temporary file named
// after the running test (its instances on each emulator may run at once) that goes when this does.
class PatchedImage {
  public:
    PatchedImage(const std::string& name, const std::vector<uint16_t>& entryHalfwords) {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '_');
        path_ = ::testing::TempDir() + "/" + test + "_" + name + ".axf";
        std::vector<uint8_t> bytes = readFile(mainImagePath);
        auto runner = makeEmulatedRunner(mainImagePath);
        const auto& code = runner->image().regions()[kestrovaine::host::code];
        const uint32_t entry = (runner->loaded().descriptor.processEntry & ~1u) -
                               runner->loaded().bases[kestrovaine::host::code];
        EXPECT_LT(entry + 2 * entryHalfwords.size(), code.fileSize);
        std::memcpy(&bytes[code.fileOffset + entry], entryHalfwords.data(),
                    2 * entryHalfwords.size());
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    ~PatchedImage() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void Emulated::expectProcessFails(const std::string& name, const std::vector<uint16_t>& halfwords,
                                  const std::string& reason) const {
    SCOPED_TRACE(name);
    const PatchedImage patched(name, halfwords);
    auto runner = make(patched.path());
    runner->init({50, 50, 50, 50, 50});
    std::vector<float> frames = input(Signal::noise, 16, 1);
    EXPECT_THAT(
        [&] {
            runner->process(frames, {50, 50, 50, 50, 50});
        },
        ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
            ::testing::HasSubstr("KestrovaineProcess failed"), ::testing::HasSubstr(reason))));
}

// An image whose Process spins (a branch to itself at its entry) fails the call once the budget
// for the frames it was given is spent, long before a second has passed.
TEST_P(Emulated, SpinningProcessFailsWithinItsBudget) {
    const PatchedImage spinning("spinning_process", {0xE7FE});  // b .
    auto runner = make(spinning.path());
    runner->init({50, 50, 50, 50, 50});
    const EmulatedRunnerOptions defaults;
    const uint64_t budget = defaults.fixedInstructions + 64 * defaults.instructionsPerFrame;
    std::vector<float> frames = input(Signal::noise, 64, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(
        [&] {
            runner->process(frames, {50, 50, 50, 50, 50});
        },
        ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
            "the module did not return within " + std::to_string(budget) + " instructions")));
    RecordProperty(
        "spinSeconds",
        std::to_string(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
}

// Code that keeps the pedal busy without doing a frame's work fails the call with its reason,
// whether it spends the translator (a chain of blocks longer than its cache holds, returning or
// looping) or the dispatcher (an indirect branch to itself), and well within a second or two for
// the tenth of a second of audio given here.
TEST_P(Emulated, CodeThatKeepsThePedalBusyFailsTheCall) {
#ifndef KESTROVAINE_HOSTILE_CODE_IMAGES
    GTEST_SKIP() << "the hostile-code images need arm-none-eabi-gcc";
#else
    const struct {
        int pattern;
        const char* what;
        const char* reason;
    } cases[] = {
        {1, "a chain of blocks that returns", "kept the translator busy"},
        {2, "a chain of blocks that loops", "kept the translator busy"},
        {3, "an indirect branch to itself", "did not return within"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto runner = make(KESTROVAINE_HOSTILE_CODE_IMAGES + std::to_string(c.pattern) + ".axf");
        runner->init({50, 50, 50, 50, 50});
        std::vector<float> frames = input(Signal::noise, 4800, 1);
        EXPECT_THAT(
            [&] {
                for (size_t at = 0; at < frames.size(); at += 2 * 64)
                    runner->process(std::span(frames).subspan(at, 2 * 64), {50, 50, 50, 50, 50});
            },
            ::testing::ThrowsMessage<std::runtime_error>(
                ::testing::AllOf(::testing::HasSubstr("KestrovaineProcess failed"),
                                 ::testing::HasSubstr(c.reason))));
    }
#endif
}

// What the pedal has nothing behind (a supervisor call, a breakpoint, an undefined instruction, a
// coprocessor other than the FPU, a coprocessor transfer writing to the pc) fails the call
// instead of being skipped or stopping the program.
TEST_P(Emulated, InstructionThePedalDoesNotServeFailsTheCall) {
    const std::pair<const char*, std::vector<uint16_t>> cases[] = {
        {"svc", {0xDF05}},
        {"bkpt", {0xBE01}},
        {"udf", {0xDE07}},
        {"mcr_p7", {0xEE00, 0x0710}},
        {"stc_p14_writing_back_to_pc", {0xECAF, 0x0E01}},
        {"ldc_p3_writing_back_to_pc", {0xED3F, 0x0304}},
        {"mrrc_p14_into_pc", {0xEC50, 0xFE00}},
        {"fldmx_writing_back_to_pc", {0xECBF, 0x0B03}},
        {"ldc_p11_writing_back_to_pc", {0xECBF, 0x0B40}},
        {"vmov_into_pc", {0xEC50, 0xFB10}},
        {"bx_to_arm_state", {0x4679, 0x4708}},  // mov r1, pc; bx r1
    };
    for (const auto& [name, halfwords] : cases) expectProcessFails(name, halfwords, "");
}

// Module code reaches the pedal's memory and nothing else, wherever it points: a jump, load or
// store at the top of the address space, where a sum of address and size wraps round in 32 bits,
// fails the call; at a region's last bytes an access fails exactly where it reaches past the end.
TEST_P(Emulated, AccessesAtTheTopOfMemoryAndAtRegionEndsStayInsideThePedal) {
    struct Access {
        const char* name;
        std::vector<uint16_t> halfwords;  // r0 holds the address; the routine returns
        unsigned size;
        bool store;
    };
    const Access accesses[] = {
        {"jump", {0x4700}, 2, false},  // bx r0
        {"ldrb", {0x7801, 0x4770}, 1, false},
        {"ldrh", {0x8801, 0x4770}, 2, false},
        {"ldr", {0x6801, 0x4770}, 4, false},
        {"ldrd", {0xE9D0, 0x2300, 0x4770}, 8, false},
        {"vldr_d0", {0xED90, 0x0B00, 0x4770}, 8, false},
        {"strb", {0x7001, 0x4770}, 1, true},
        {"strh", {0x8001, 0x4770}, 2, true},
        {"str", {0x6001, 0x4770}, 4, true},
        {"strd", {0xE9C0, 0x2300, 0x4770}, 8, true},
    };
    for (const Access& access : accesses) {
        SCOPED_TRACE(access.name);
        const PatchedImage patched(access.name, access.halfwords);
        auto runner = make(patched.path());
        const uint32_t routine = runner->loaded().descriptor.processEntry;
        const bool jump = access.halfwords.size() == 1;
        for (uint64_t address = 0xFFFFFFF0; address <= 0xFFFFFFFF; ++address) {
            SCOPED_TRACE(hexOf(address));
            const uint32_t args[] = {static_cast<uint32_t>(address) | (jump ? 1u : 0u)};
            EXPECT_THROW(runner->call(routine, args), std::runtime_error);
        }
        if (jump) continue;
        for (int r = 0; r < kestrovaine::host::regionCount; ++r) {
            SCOPED_TRACE(kestrovaine::host::regionNames[r]);
            const uint32_t end = runner->loaded().bases[r] + runner->image().regions()[r].size;
            const bool writable = r == kestrovaine::host::state;
            const uint32_t last[] = {end - access.size};
            if (access.store && !writable)
                EXPECT_THROW(runner->call(routine, last), std::runtime_error);
            else
                EXPECT_NO_THROW(runner->call(routine, last));
            const uint32_t across[] = {end - access.size + 1};
            EXPECT_THROW(runner->call(routine, across), std::runtime_error);
        }
    }
}

// What a Cortex-M7 lacks, though the A-profile processors both emulators model have it, and what
// would change or stall the pedal around the module: refused alike, with the same reason.
TEST_P(Emulated, InstructionsTheCortexM7LacksAreRefusedAlike) {
    const struct {
        const char* name;
        std::vector<uint16_t> halfwords;
        const char* reason;
    } cases[] = {
        {"vadd_i32_q0", {0xEF20, 0x0840}, "Advanced SIMD"},
        {"vld1_8", {0xF920, 0x070F}, "Advanced SIMD"},
        {"vdup_32", {0xEE80, 0x0B10}, "Advanced SIMD"},
        {"vmov_s8_lane", {0xEE40, 0x0B10}, "Advanced SIMD"},
        {"lda", {0xE8D0, 0x0FAF}, "load-acquire or store-release"},
        {"stl", {0xE8C0, 0x1FAF}, "load-acquire or store-release"},
        {"ldrexd", {0xE8D0, 0x017F}, "doubleword exclusive"},
        {"mrc_p15_midr", {0xEE10, 0x0F10}, "coprocessor 15"},
        {"mcr_p15_sctlr", {0xEE01, 0x0F10}, "coprocessor 15"},
        {"mcr_p15_cpacr", {0xEE01, 0x0F50}, "coprocessor 15"},
        {"mrc_p14", {0xEE10, 0x0E10}, "coprocessor 14"},
        {"vmrs_mvfr0", {0xEEF7, 0x0A10}, "other than FPSCR"},
        {"vmrs_fpexc", {0xEEF8, 0x0A10}, "other than FPSCR"},
        {"mrs_apsr", {0xF3EF, 0x8000}, "an MRS"},
        {"mrs_spsr", {0xF3FF, 0x8000}, "an MRS"},
        {"msr_spsr", {0xF390, 0x8800}, "an MSR"},
        {"eret", {0xF3DE, 0x8F00}, "exception return"},
        {"srsdb", {0xE80D, 0xC013}, "SRS or RFE"},
        {"setend_be", {0xB658}, "SETEND"},
        {"cpsid_i", {0xB672}, "CPS"},
        {"wfi", {0xBF30}, "a wait for an event or an interrupt"},
        {"wfe_w", {0xF3AF, 0x8002}, "a wait for an event or an interrupt"},
    };
    for (const auto& c : cases) expectProcessFails(c.name, c.halfwords, c.reason);
}

// Each call starts from the same processor state, whatever the last left: FPSCR set to flush to
// zero and round towards zero by one call reads 0 in the next.
TEST_P(Emulated, EveryCallStartsWithTheSameFpscr) {
    const PatchedImage patched("fpscr", {0x2800, 0xD001,  // cmp r0, #0; beq 1f
                                         0xEEE1, 0x0A10,  // vmsr fpscr, r0
                                         0xEEF1, 0x0A10,  // 1: vmrs r0, fpscr
                                         0x4770});        // bx lr
    auto runner = make(patched.path());
    const uint32_t routine = runner->loaded().descriptor.processEntry;
    const uint32_t set[] = {0x01C00000}, read[] = {0};
    EXPECT_EQ(runner->call(routine, set), 0x01C00000u);
    EXPECT_EQ(runner->call(routine, read), 0u);
}

// LDREX and STREX run as on the pedal's single core: the store after the load succeeds (0).
TEST_P(Emulated, ExclusiveStoreAfterExclusiveLoadSucceeds) {
    const PatchedImage patched("exclusive", {0xE850, 0x1F00,    // ldrex r1, [r0]
                                             0xE840, 0x1200,    // strex r2, r1, [r0]
                                             0x4610, 0x4770});  // mov r0, r2; bx lr
    auto runner = make(patched.path());
    runner->guestBuffer(16);
    const uint32_t args[] = {EmulatedLayout::buffer};
    EXPECT_EQ(runner->call(runner->loaded().descriptor.processEntry, args, 4), 0u);
}

// A call into the code's last page past its end fails naming the region, whether that page
// holds nothing else (the default layout) or the code ends inside it.
TEST_P(Emulated, FetchPastTheCodesEndFailsNamingTheRegion) {
    using kestrovaine::host::RegionBases;
    for (const std::optional<RegionBases>& bases :
         {std::optional<RegionBases>{},
          std::optional<RegionBases>{{0x01000000, 0x00008000, 0x02000000}}}) {
        SCOPED_TRACE(bases ? "page-aligned bases" : "default bases");
        EmulatedRunnerOptions options;
        options.bases = bases;
        auto runner = make(mainImagePath, options);
        const uint32_t end = runner->loaded().bases[kestrovaine::host::code] +
                             runner->image().regions()[kestrovaine::host::code].size;
        EXPECT_THAT([&] { runner->call(end | 1, {}); },
                    ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
                        ::testing::HasSubstr("instruction fetch"), ::testing::HasSubstr(hexOf(end)),
                        ::testing::HasSubstr("past the end of ER_IROM"))));
    }
}

TEST_P(Emulated, BlockCountEqualsPerInstructionCount) {
    EmulatedRunnerOptions each;
    each.countEachInstruction = true;
    auto exact = makeEmulatedRunner(mainImagePath, each);
    auto blocks = make(mainImagePath);
    const KnobParams k{10, 90, 20, 80, 50};
    exact->init(k);
    blocks->init(k);
    EXPECT_EQ(exact->lastInstructionCount(), blocks->lastInstructionCount());
    for (const Step& step : {run({80, 20, 60, 40, 50}, 50),
                             run(k, 30, Signal::noise, RunFlagSchedule::dropAfterFrame(9))}) {
        std::vector<float> a = input(step.signal, step.frames, 3), b = a;
        exact->process(a, step.knobs, step.flag);
        blocks->process(b, step.knobs, step.flag);
        EXPECT_EQ(exact->lastInstructionCount(), blocks->lastInstructionCount());
        EXPECT_GT(blocks->lastInstructionCount(), 1000u);
    }
}

// Of all 1.12e9 floats from -104 to 0, this is the one argument whose exponential changes when
// the fused double operations of its polynomial round twice, as the C library's fma does.
// The one negative float whose exponential comes out differently when the double-precision fused
// multiply-adds round twice, as newlib's software fma does. It reaches the image's exponential as
// the oldest point of a clipper step, whose exponent is that point times 10.
TEST_P(Emulated, SinglePrecisionFpuExponentialNeedsACorrectlyRoundedFma) {
    constexpr float hard = -0x1.d2259ap+3f;
    ASSERT_EQ(expSingle(hard), 0x1.fa6634p-22f);
    float point = hard / 10.0f;
    while (point * 10.0f > hard) point = std::nextafter(point, -1.0f);
    while (point * 10.0f < hard) point = std::nextafter(point, 0.0f);
    ASSERT_EQ(point * 10.0f, hard);

    static_assert(sizeof(ClipperRun) == 4 + 4 + 4 * 2 * firLength, "the layout the image has");
    ClipperRun native{};
    native.xPrev = point;
    ClipperRun guest = native;
    clipperStep(native, -1.0f);
    const float oldest = native.ring[native.newest + 3];
    ASSERT_EQ(oldest, std::fmaf(0x1.fa6634p-22f, 30.0f, -30.0f));
    for (const std::string& path : {mainImagePath, singlePrecisionImagePath}) {
        SCOPED_TRACE(path);
        KESTROVAINE_REQUIRE_IMAGE(path);
        auto runner = make(path);
        const auto& image = runner->image();
        const uint32_t step = image.addressOf(*image.findSymbol("_Z11clipperStepR10ClipperRunf"),
                                              runner->loaded().bases);
        auto memory = runner->guestBuffer(sizeof guest);
        std::memcpy(memory.data(), &guest, sizeof guest);
        const uint32_t address = EmulatedLayout::buffer;
        runner->callFloat(step, -1.0f, std::span(&address, 1), sizeof guest);
        ClipperRun after;
        std::memcpy(&after, memory.data(), sizeof after);
        EXPECT_EQ(after.newest, native.newest);
        EXPECT_EQ(after.ring[after.newest + 3], oldest);
        EXPECT_EQ(std::memcmp(after.ring, native.ring, sizeof after.ring), 0);
    }
}

TEST_P(Emulated, SinglePrecisionFpuImageEqualsNativeLibraryBitForBit) {
    KESTROVAINE_REQUIRE_IMAGE(singlePrecisionImagePath);
    auto runner = make(singlePrecisionImagePath);
    expectSameAsNative(*runner);
}

}  // namespace

namespace {

struct Cost {
    uint64_t init = 0;
    double restSilence = 0;  // per frame, knobs at rest
    double restNoise = 0;
    double movingSilence = 0;  // per frame, gain and master moving
    double movingNoise = 0;
    uint64_t toneUpdate = 0;  // one updateToneStack call
};

uint64_t processCost(EmulatedRunner& r, const KnobParams& k, uint32_t frames, Signal s) {
    std::vector<float> buffer = input(s, frames, 11);
    r.process(buffer, k);
    return r.lastInstructionCount();
}

// Per frame over two blocks of 512 frames: the difference of a 1024- and a 512-frame call.
double perFrame(EmulatedRunner& r, const KnobParams& k, Signal s) {
    const uint64_t shorter = processCost(r, k, 512, s);
    const uint64_t longer = processCost(r, k, 1024, s);
    return static_cast<double>(longer - shorter) / 512;
}

// Instruction counts from the emulator, deterministic. Each figure comes from a fresh Init, so
// that it does not depend on the order in which they are taken.
Cost measure(const std::string& path) {
    auto r = makeEmulatedRunner(path);
    Cost c;
    const KnobParams rest{50, 50, 50, 50, 50};
    const KnobParams start{0, 0, 50, 50, 50};
    const KnobParams target{100, 100, 50, 50, 50};
    r->init(rest);
    c.init = r->lastInstructionCount();
    c.restSilence = perFrame(*r, rest, Signal::silence);
    r->init(rest);
    c.restNoise = perFrame(*r, rest, Signal::noise);
    r->init(start);
    c.movingSilence = perFrame(*r, target, Signal::silence);
    r->init(start);
    c.movingNoise = perFrame(*r, target, Signal::noise);
    const auto& image = r->image();
    r->call(image.addressOf(*image.findSymbol("_Z15updateToneStackv"), r->loaded().bases), {});
    c.toneUpdate = r->lastInstructionCount();
    return c;
}

void report(const char* which, const Cost& c) {
    std::cout << which << ": Init " << c.init << " instructions; per frame at rest "
              << c.restSilence << " (silence), " << c.restNoise
              << " (noise); with gain and master moving " << c.movingSilence << " (silence), "
              << c.movingNoise << " (noise); one tone-stack update " << c.toneUpdate << "\n";
}

TEST(EmulatedCost, InstructionsPerFrameAndPerToneUpdate) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    const Cost c = measure(mainImagePath);
    report("double-precision FPU", c);
    // Silence takes the same path every frame; at rest no coefficient is computed per frame.
    auto r = makeEmulatedRunner(mainImagePath);
    r->init({50, 50, 50, 50, 50});
    const uint64_t a = processCost(*r, {50, 50, 50, 50, 50}, 128, Signal::silence);
    const uint64_t b = processCost(*r, {50, 50, 50, 50, 50}, 256, Signal::silence);
    const uint64_t d = processCost(*r, {50, 50, 50, 50, 50}, 384, Signal::silence);
    EXPECT_EQ(d - b, b - a);
    EXPECT_GT(c.movingSilence, c.restSilence);
    EXPECT_GT(c.toneUpdate, 149u);  // at least its 149 fused multiply-adds
    KESTROVAINE_REQUIRE_IMAGE(singlePrecisionImagePath);
    const Cost sp = measure(singlePrecisionImagePath);
    report("single-precision FPU", sp);
    EXPECT_GT(sp.restNoise, c.restNoise);
}

}  // namespace

namespace {

// The timing model over whole images: every executed instruction is one it knows, the same call
// always takes the same cycles, and the cycles stay within what dual issue and the stalls allow.
TEST(EmulatedCycles, ModelKnowsEveryExecutedInstructionAndIsDeterministic) {
    for (const std::string& path : {mainImagePath, singlePrecisionImagePath}) {
        SCOPED_TRACE(path);
        KESTROVAINE_REQUIRE_IMAGE(path);
        const kestrovaine::host::ImageCost cost = kestrovaine::host::measureImageCost(path);
        kestrovaine::host::printImageCost(std::cout, cost);
        EXPECT_EQ(cost.unknownInstructions, 0u);
        for (const auto& c : {cost.frameAtRest, cost.frameMoving, cost.call64, cost.init}) {
            EXPECT_GE(c.cycles, c.instructions / 2);
            EXPECT_LE(c.cycles, c.instructions * 3);
        }
        EXPECT_GT(cost.frameMoving.cycles, cost.frameAtRest.cycles);
        EmulatedRunnerOptions options;
        options.modelCycles = true;
        auto a = makeEmulatedRunner(path, options);
        auto b = makeEmulatedRunner(path, options);
        a->init({30, 70, 50, 50, 50});
        b->init({30, 70, 50, 50, 50});
        std::vector<float> x = input(Signal::noise, 100, 5), y = x;
        a->process(x, {80, 20, 40, 60, 50});
        b->process(y, {80, 20, 40, 60, 50});
        EXPECT_EQ(a->lastCycleCount(), b->lastCycleCount());
        EXPECT_GT(a->lastCycleCount(), 0u);
    }
}

// The load comes from the worst 64-frame call, so a cost each call pays whatever its frames
// shows: an image whose Process only spins a fixed count has no cost per frame at all.
TEST(EmulatedCycles, WorstCallCarriesTheFixedCostAndTheToneUpdate) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    const kestrovaine::host::ImageCost real = kestrovaine::host::measureImageCost(mainImagePath);
    ASSERT_TRUE(real.toneUpdate);
    EXPECT_GE(real.worstCall64.cycles,
              real.toneUpdate->cycles + 64 * real.frameMoving.cycles * 0.9);
    const PatchedImage spinning("fixed_cost", {0xF64F, 0x73FF,  // movw r3, #0xFFFF
                                               0x3B01, 0xD1FD,  // 1: subs r3, #1; bne 1b
                                               0x4770});        // bx lr
    const kestrovaine::host::ImageCost cost = kestrovaine::host::measureImageCost(spinning.path());
    EXPECT_LT(cost.frameAtRest.cycles, 1.0);
    EXPECT_GT(cost.fixedPerCall.instructions, 2 * 65535 - 10);
    EXPECT_GT(kestrovaine::host::loadPercent(cost.worstCall64.cycles, 216e6), 50);
}

}  // namespace
