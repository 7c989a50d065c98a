#include "plugin/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "host/design_rate.h"
#include "host/runners/shared_library_runner.h"
#include "tests/support/plugin_support.h"

namespace kestrovaine {
namespace {

using plugin::Engine;
using plugin::maxChunkFrames;
using plugin::moduleCallFrames;

std::unique_ptr<host::Runner> moduleCopy() {
    return host::makeSharedLibraryRunner(KESTROVAINE_LIBRARY);
}

// Feeds the engine host blocks of the given sizes, repeated, knobs[i] for the i-th block and the
// enable from enabledAt for the block's first frame.
std::vector<float> runEngine(Engine& engine, std::span<const float> input,
                             std::span<const uint32_t> pattern,
                             const std::vector<KnobParams>& knobs = {},
                             const std::function<bool(size_t)>& enabledAt = {}) {
    std::vector<float> output(input.size());
    size_t position = 0;
    for (size_t block = 0; position < input.size(); ++block) {
        const auto n = static_cast<uint32_t>(
            std::min<size_t>(pattern[block % pattern.size()], input.size() - position));
        const KnobParams k = knobs.empty() ? KnobParams{50, 50, 50, 50, 50} : knobs.at(block);
        engine.run(input.data() + position, output.data() + position, n, k,
                   !enabledAt || enabledAt(position));
        position += n;
    }
    return output;
}

std::vector<uint32_t> randomBlocks(size_t frames, uint32_t largest, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> size(1, largest);
    std::vector<uint32_t> blocks;
    for (size_t at = 0; at < frames; at += blocks.back()) blocks.push_back(size(random));
    return blocks;
}

struct DesignRateCase {
    const char* name;
    std::vector<uint32_t> pattern;
};

void PrintTo(const DesignRateCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineAtDesignRate : public testing::TestWithParam<DesignRateCase> {};

// With knobs that change from block to block, whatever the host's blocks, the output is the
// module's in calls of 64 frames, each with the knobs of the host block its first frame is in,
// and flush-to-zero set around each call: as `kestrovaine render --block 64` would give.
TEST_P(EngineAtDesignRate, IsTheModuleInCallsOf64Frames) {
    const auto& pattern = GetParam().pattern;
    const auto input = test::guitarLike(60000, host::designRate, 7);
    std::vector<KnobParams> knobs;
    for (size_t block = 0; block < input.size(); ++block) {
        const float t = static_cast<float>(block % 97) / 96;
        knobs.push_back({100 * t, 40 + 20 * t, 100 - 100 * t, 30, block < 40 ? 90.0f : 10.0f});
    }
    Engine engine(moduleCopy(), host::designRate);
    EXPECT_EQ(engine.latency(), 0u);
    EXPECT_FALSE(engine.resampling());
    const auto output = runEngine(engine, input, pattern, knobs);

    std::vector<uint32_t> blocks;
    for (size_t at = 0; at < input.size(); at += blocks.back()) {
        blocks.push_back(pattern[blocks.size() % pattern.size()]);
    }
    auto reference = host::makeNativeRunner();
    EXPECT_EQ(
        test::firstDifference(output, test::renderInCalls(*reference, input, blocks,
                                                          std::span(knobs).first(blocks.size()))),
        -1);
}

INSTANTIATE_TEST_SUITE_P(Patterns, EngineAtDesignRate,
                         testing::Values(DesignRateCase{"one", {1}},
                                         DesignRateCase{"sixtyFour", {64}},
                                         DesignRateCase{"fourThousand", {4096}},
                                         DesignRateCase{"irregular", {17, 256, 1, 1000, 3}},
                                         DesignRateCase{"pastTheLimit", {maxChunkFrames + 904, 7}},
                                         DesignRateCase{"random", randomBlocks(60000, 2048, 5)}),
                         [](const auto& info) { return info.param.name; });

// Flushing is an x86-64 mode (host/runners/denormals.h).
#if defined(__x86_64__)
TEST(Engine, FlushesDenormalsOnlyWhileItRuns) {
    const auto input = test::guitarLike(60000, host::designRate, 3);
    const KnobParams knobs{50, 50, 50, 50, 50};
    auto reference = host::makeNativeRunner();
    const auto flushed = test::render(*reference, input, 64, knobs, true);
    const auto unflushed = test::render(*reference, input, 64, knobs, false);
    ASSERT_NE(test::firstDifference(flushed, unflushed), -1)
        << "the test signal must be one where flushing denormals matters";

    const unsigned int callers = _mm_getcsr();
    Engine engine(moduleCopy(), host::designRate);
    const std::vector<uint32_t> pattern{100};
    const auto output = runEngine(engine, input, pattern);
    EXPECT_EQ(_mm_getcsr(), callers);
    EXPECT_EQ(test::firstDifference(output, flushed), -1);
}
#endif

// The whole file converted at once with the engine's converter.
std::vector<float> convert(std::span<const float> input, double from, double to) {
    std::vector<float> output(static_cast<size_t>(std::ceil(input.size() * to / from)) + 64);
    plugin::Converter converter(from, to);
    size_t used = 0;
    output.resize(
        converter.convert(input.data(), input.size(), used, output.data(), output.size()));
    return output;
}

double relativeError(std::span<const float> got, std::span<const float> want, long shift,
                     size_t from, size_t to) {
    double error = 0;
    double energy = 0;
    for (size_t n = from; n < to; ++n) {
        const double d = got[n + shift] - want[n];
        error += d * d;
        energy += static_cast<double>(want[n]) * want[n];
    }
    return std::sqrt(error / energy);
}

class EngineAtOtherRates : public testing::TestWithParam<double> {};

// The output is the same whatever blocks the host uses, nothing is ever late or dropped, and it
// lags the whole-file conversion to the design rate, module and conversion back by exactly the
// reported latency.
TEST_P(EngineAtOtherRates, LagsAWholeFileConversionByTheReportedLatency) {
    const double rate = GetParam();
    const auto input = test::guitarLike(static_cast<size_t>(rate * 1.5), rate, 11);
    Engine engine(moduleCopy(), rate);
    ASSERT_TRUE(engine.resampling());
    const uint32_t latency = engine.latency();
    EXPECT_GT(latency, 0u);
    EXPECT_LT(latency, rate / 200) << "more than 5 ms";

    const std::vector<std::vector<uint32_t>> patterns{
        {1}, {64}, {256}, {5000}, {1, 300, 17, 4096, 2}, randomBlocks(input.size(), 8192, 9)};
    std::vector<float> first;
    for (const auto& pattern : patterns) {
        engine.activate();
        const auto output = runEngine(engine, input, pattern);
        if (first.empty()) {
            first = output;
        } else {
            EXPECT_EQ(test::firstDifference(output, first), -1) << "blocks of " << pattern[0];
        }
    }
    EXPECT_EQ(engine.lateFrames(), 0u);
    EXPECT_EQ(engine.droppedFrames(), 0u);
    for (size_t n = 0; n < latency; ++n) ASSERT_EQ(first[n], 0.0f);

    auto runner = host::makeNativeRunner();
    const auto design = convert(input, rate, host::designRate);
    const auto processed = test::render(*runner, design, 64, {50, 50, 50, 50, 50});
    const auto whole = convert(processed, host::designRate, rate);
    const size_t from = input.size() / 10;
    const size_t to = input.size() * 7 / 10;
    const double aligned = relativeError(first, whole, latency, from, to);
    EXPECT_LT(aligned, 1e-4);
    EXPECT_GT(relativeError(first, whole, latency + 1, from, to), 100 * aligned);
    EXPECT_GT(relativeError(first, whole, latency - 1, from, to), 100 * aligned);
}

// A module copy that notes the length of every call made to it.
class CallLengths : public host::Runner {
  public:
    CallLengths(std::unique_ptr<host::Runner> runner, std::vector<size_t>& lengths)
        : runner_(std::move(runner)), lengths_(lengths) {}
    host::ModuleInfo info() const override { return runner_->info(); }
    void init(const KnobParams& knobs) override { runner_->init(knobs); }
    void process(std::span<float> frames, const KnobParams& knobs,
                 const host::RunFlagSchedule& flag, uint32_t unused) override {
        lengths_.push_back(frames.size() / 2);
        runner_->process(frames, knobs, flag, unused);
    }
    std::optional<uint32_t> lastFlagReads() const override { return runner_->lastFlagReads(); }
    std::span<std::byte> stateMemory() override { return runner_->stateMemory(); }

  private:
    std::unique_ptr<host::Runner> runner_;
    std::vector<size_t>& lengths_;
};

// The converted stream goes to the module in whole calls, each made once, whatever the host's
// blocks: a call made on part of its frames and again on all would cost it twice.
TEST_P(EngineAtOtherRates, CallsTheModuleInWholeCallsOnly) {
    const double rate = GetParam();
    const auto input = test::guitarLike(static_cast<size_t>(rate / 2), rate, 23);
    std::vector<size_t> lengths;
    Engine engine(std::make_unique<CallLengths>(moduleCopy(), lengths), rate);
    runEngine(engine, input, std::vector<uint32_t>{1, 300, 17, 128, 4096, 2});
    ASSERT_GT(lengths.size(), input.size() * host::designRate / rate / moduleCallFrames - 8);
    EXPECT_THAT(lengths, testing::Each(moduleCallFrames));
}

// A knob change at the same host frame moves the tone the same way whatever the host's blocks.
TEST_P(EngineAtOtherRates, KnobMovesDoNotDependOnTheHostsBlocks) {
    const double rate = GetParam();
    const auto input = test::guitarLike(static_cast<size_t>(rate), rate, 13);
    const size_t change = input.size() / 3;
    Engine engine(moduleCopy(), rate);
    std::vector<float> first;
    for (uint32_t block : {1u, 64u, 1024u, 4096u, 333u}) {
        engine.activate();
        std::vector<float> output(input.size());
        for (size_t at = 0; at < input.size();) {
            const size_t end = at < change ? change : input.size();
            const auto n = static_cast<uint32_t>(std::min<size_t>(block, end - at));
            const KnobParams knobs =
                at < change ? KnobParams{70, 50, 50, 50, 0} : KnobParams{70, 50, 90, 20, 100};
            engine.run(input.data() + at, output.data() + at, n, knobs);
            at += n;
        }
        if (first.empty()) {
            first = output;
        } else {
            EXPECT_EQ(test::firstDifference(output, first), -1) << "blocks of " << block;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineAtOtherRates,
                         testing::Values(44100.0, 88200.0, 96000.0, 192000.0, 22050.0),
                         [](const auto& info) { return std::to_string(int(info.param)); });

// A host's transport: the song frame of the first frame, and a jump of the playhead at host
// frame jumpAt to song frame jumpTo.
struct Transport {
    int64_t start;
    size_t jumpAt;
    int64_t jumpTo;
};

// Feeds the engine host blocks of the pattern, repeated, with knobsAt(first frame of the block),
// and gives it the transport's positions at the start and at the jump; the block that holds the
// jump is split there, as the plugin splits a block at a position event.
std::vector<float> runOnTheSong(Engine& engine, std::span<const float> input,
                                std::span<const uint32_t> pattern, const Transport& transport,
                                const std::function<KnobParams(size_t)>& knobsAt) {
    std::vector<float> output(input.size());
    engine.locate(transport.start);
    size_t position = 0;
    for (size_t block = 0; position < input.size(); ++block) {
        const size_t end = std::min(position + pattern[block % pattern.size()], input.size());
        const KnobParams knobs = knobsAt(position);
        for (size_t at = position; at < end;) {
            const size_t to =
                at < transport.jumpAt && transport.jumpAt < end ? transport.jumpAt : end;
            engine.run(input.data() + at, output.data() + at, static_cast<uint32_t>(to - at),
                       knobs);
            at = to;
            if (at == transport.jumpAt) engine.locate(transport.jumpTo);
        }
        position = end;
    }
    return output;
}

KnobParams movingKnobs(size_t frame) {
    const float t = static_cast<float>(frame / 2048 % 7) / 6;
    return {100 * t, 40 + 20 * t, 100 - 100 * t, 30, 60};
}

const Transport songTransports[] = {
    {0, SIZE_MAX, 0},
    {1000, SIZE_MAX, 0},
    {-37, 30011, 500037},
    {64 * 1000, 20480, 7},
};

// At the design rate with the host's transport given, whatever the host's blocks, the output is
// the module in calls on the song's grid, each with the knobs of the host block its first frame is
// in: `kestrovaine render --flush-denormals` with those calls.
TEST(EngineOnTheSongsGrid, AtTheDesignRateIsTheModuleInCallsOnTheSongsGrid) {
    const auto input = test::guitarLike(60000, host::designRate, 17);
    const std::vector<std::vector<uint32_t>> patterns{
        {1}, {64}, {1000}, {4096}, {17, 256, 1, 1000, 3}, randomBlocks(input.size(), 2048, 6)};
    Engine engine(moduleCopy(), host::designRate);
    auto reference = host::makeNativeRunner();
    for (const Transport& transport : songTransports) {
        const auto calls =
            test::songCalls(input.size(), transport.start, transport.jumpAt, transport.jumpTo);
        for (const auto& pattern : patterns) {
            std::vector<size_t> blockStarts;
            for (size_t at = 0; at < input.size();
                 at += pattern[(blockStarts.size() - 1) % pattern.size()]) {
                blockStarts.push_back(at);
            }
            std::vector<KnobParams> callKnobs;
            size_t at = 0;
            for (uint32_t n : calls) {
                const auto block = std::upper_bound(blockStarts.begin(), blockStarts.end(), at) - 1;
                callKnobs.push_back(movingKnobs(*block));
                at += n;
            }
            engine.activate();
            const auto output = runOnTheSong(engine, input, pattern, transport, movingKnobs);
            EXPECT_EQ(
                test::firstDifference(output, test::render(*reference, input, calls, callKnobs)),
                -1)
                << "song frame " << transport.start << ", jump to " << transport.jumpTo
                << ", blocks of " << pattern[0];
        }
    }
}

// At other rates the output with the host's transport given does not depend on the host's blocks
// either, and an instance that ran before the song started lines up with one made for it: after
// silence or a signal of any length, it gives the same bits once the module has forgotten them,
// as an export and a playback of one session must.
TEST_P(EngineAtOtherRates, OnTheSongsGridWhateverTheHostsBlocksOrPast) {
    const double rate = GetParam();
    const auto input = test::guitarLike(static_cast<size_t>(rate * 1.2), rate, 19);
    const Transport transport{333, input.size() / 2 + 5, 1234567};
    const auto knobsAt = [](size_t frame) { return movingKnobs(frame / 4096 * 4096); };
    Engine engine(moduleCopy(), rate);
    std::vector<float> first;
    for (const std::vector<uint32_t>& pattern :
         std::vector<std::vector<uint32_t>>{{64}, {256}, {4096}, {192, 64}, {1, 255}}) {
        engine.activate();
        const auto output = runOnTheSong(engine, input, pattern, transport, knobsAt);
        if (first.empty()) {
            first = output;
        } else {
            EXPECT_EQ(test::firstDifference(output, first), -1) << "blocks of " << pattern[0];
        }
    }
    engine.activate();
    const auto freeRunning = runEngine(engine, input, std::vector<uint32_t>{256});
    EXPECT_NE(test::firstDifference(freeRunning, first), -1);

    const auto period =
        static_cast<size_t>(rate) / std::gcd(static_cast<size_t>(rate), size_t{48000});
    const std::vector<float> wholeRepeats(period * static_cast<size_t>(rate / period) + period * 3);
    const std::vector<float> silence(static_cast<size_t>(rate) + 12347);
    const auto signal = test::guitarLike(static_cast<size_t>(rate / 3) + 101, rate, 23);
    for (const auto* past : {&wholeRepeats, &silence, &signal}) {
        engine.activate();
        std::vector<float> ignored(past->size());
        engine.run(past->data(), ignored.data(), static_cast<uint32_t>(past->size()),
                   movingKnobs(0));
        const auto late =
            runOnTheSong(engine, input, std::vector<uint32_t>{256}, transport, knobsAt);
        // The module's state after the past differs a little from a fresh one until it has
        // forgotten it; converted frames half a frame apart differ by more than 0.01 and a call
        // grid one frame off by more than 0.06.
        const size_t settled = static_cast<size_t>(rate / 2);
        EXPECT_EQ(test::firstDifference(std::span(late).subspan(settled),
                                        std::span(first).subspan(settled)),
                  -1)
            << past->size() << " frames before";
        const size_t quiet = past == &signal ? settled : engine.latency();
        for (size_t n = quiet; n < settled; ++n) {
            ASSERT_NEAR(late[n], first[n], 0.01) << "frame " << n;
        }
    }
    EXPECT_EQ(engine.lateFrames(), 0u);
}

// Positions at another speed than the normal one, whose song frames do not follow the host's,
// leave the conversions running: the sound goes on, with no silence of a restart in it.
TEST(EngineOnTheSongsGrid, AtAnotherSpeedTheConversionsRunOn) {
    const double rate = 44100;
    const auto input = test::guitarLike(static_cast<size_t>(rate), rate, 29);
    Engine engine(moduleCopy(), rate);
    std::vector<float> output(input.size());
    constexpr size_t block = 256;
    for (size_t at = 0; at < input.size(); at += block) {
        engine.locate(static_cast<int64_t>(at / 2), 0.5);
        const auto frames = static_cast<uint32_t>(std::min(block, input.size() - at));
        engine.run(input.data() + at, output.data() + at, frames, KnobParams{50, 50, 50, 50, 50});
    }
    EXPECT_EQ(engine.lateFrames(), 0u);
    engine.activate();
    const auto plain = runEngine(engine, input, std::vector<uint32_t>{block});
    // With the knobs still, moving the call grid changes the output a little; a restart at each
    // block would put a latency's worth of silence in every one.
    for (auto n = static_cast<size_t>(rate / 10); n < input.size(); ++n) {
        ASSERT_NEAR(output[n], plain[n], 0.01) << "frame " << n;
    }
}

// Flat within 0.1 dB from the bass to 18 kHz at the common rates, and the top of the band gone
// rather than folded back.
TEST(Conversion, IsFlatTo18kHz) {
    for (double rate : {44100.0, 88200.0, 96000.0, 192000.0}) {
        for (double frequency : {100.0, 1000.0, 10000.0, 16000.0, 18000.0}) {
            EXPECT_NEAR(test::roundTripGain(rate, frequency), 0.0, 0.1)
                << rate << " Hz, " << frequency;
        }
    }
    EXPECT_LT(test::roundTripGain(44100, 21500), -20);
}

// The rates hosts use convert from a table of every phase of their ratio; a rate that is not
// whole, or whose ratio has too many phases for a table, goes to speexdsp, just as flat.
TEST(Conversion, FromATableWhereTheRatioAllowsElseThroughSpeexdsp) {
    const struct {
        double rate;
        bool table;
    } cases[] = {{22050, true},  {44100, true},  {88200, true},   {96000, true},
                 {192000, true}, {44056, false}, {47999.5, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(plugin::Converter(c.rate, host::designRate).fromTable(), c.table) << c.rate;
        EXPECT_EQ(plugin::Converter(host::designRate, c.rate).fromTable(), c.table) << c.rate;
        if (c.rate < 40000) continue;
        for (double frequency : {1000.0, 18000.0}) {
            EXPECT_NEAR(test::roundTripGain(c.rate, frequency), 0.0, 0.1) << c.rate;
        }
    }
}

// Level in dB of what one conversion makes of a sine at frequency, over its steady middle: of
// the sine at that frequency in the output, and of everything else (images, aliases, noise)
// against it. A sine the conversion must remove has only "everything else", against the input.
struct ConvertedSine {
    double tone;
    double rest;
};

ConvertedSine convertSine(double from, double to, double frequency) {
    std::vector<float> input(static_cast<size_t>(from));
    for (size_t n = 0; n < input.size(); ++n) {
        input[n] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * n / from));
    }
    const auto output = convert(input, from, to);
    const size_t begin = output.size() / 4;
    const size_t end = output.size() * 3 / 4;
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t n = begin; n < end; ++n) {
        const double s = std::sin(2 * std::numbers::pi * frequency * n / to);
        const double c = std::cos(2 * std::numbers::pi * frequency * n / to);
        ss += s * s, cc += c * c, sc += s * c, xs += output[n] * s, xc += output[n] * c;
    }
    const bool passes = frequency < std::min(from, to) / 2;
    const double det = ss * cc - sc * sc;
    const double a = passes ? (xs * cc - xc * sc) / det : 0;
    const double b = passes ? (xc * ss - xs * sc) / det : 0;
    double rest = 0;
    for (size_t n = begin; n < end; ++n) {
        const double d = output[n] - a * std::sin(2 * std::numbers::pi * frequency * n / to) -
                         b * std::cos(2 * std::numbers::pi * frequency * n / to);
        rest += d * d;
    }
    const double toneLevel = std::hypot(a, b);
    const double reference = passes ? toneLevel : 0.5;
    return {20 * std::log10(toneLevel / 0.5),
            10 * std::log10(rest / static_cast<double>(end - begin) / (reference * reference / 2))};
}

// Each way of each common conversion: a sine in the pass band comes out with nothing else 90 dB
// below it or closer (images of the rise in rate, aliases of the fall), and a sine above the lower
// rate's Nyquist frequency that would fold back into the band is 90 dB down.
TEST(Conversion, ImagesAndAliasesAre90dBDown) {
    const struct {
        double from;
        double to;
        std::vector<double> frequencies;
    } cases[] = {
        {44100, 48000, {100, 1000, 5000, 10000, 15000, 18000}},
        {48000, 44100, {100, 1000, 5000, 10000, 15000, 18000, 22200, 23000, 23900}},
        {96000, 48000, {100, 1000, 10000, 18000, 26000, 30000, 36000, 42000, 47900}},
        {48000, 96000, {100, 1000, 10000, 18000, 22000}},
        {88200, 48000, {1000, 18000, 26000, 40000}},
    };
    for (const auto& c : cases) {
        for (double frequency : c.frequencies) {
            const ConvertedSine got = convertSine(c.from, c.to, frequency);
            EXPECT_LT(got.rest, -90) << c.from << " to " << c.to << " Hz, " << frequency << " Hz";
        }
    }
}

// docs/plugin.md quotes the latency and response table between generated-block markers; it must
// be what the plugin gives now. KESTROVAINE_REGENERATE_DOCS=1 rewrites it.
TEST(Conversion, TableInTheDocsIsCurrent) {
    const std::filesystem::path path = KESTROVAINE_DOCS_DIR "/plugin.md";
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string begin = "<!-- begin generated: plugin-conversion -->\n";
    const std::string end = "<!-- end generated: plugin-conversion -->";
    const size_t from = text.find(begin);
    const size_t to = text.find(end);
    ASSERT_NE(from, std::string::npos) << path;
    ASSERT_NE(to, std::string::npos) << path;
    const std::string table = test::conversionTable(KESTROVAINE_LIBRARY);
    const size_t start = from + begin.size();
    if (const char* regenerate = std::getenv("KESTROVAINE_REGENERATE_DOCS");
        regenerate != nullptr && std::string(regenerate) == "1") {
        text.replace(start, to - start, table);
        const std::filesystem::path partial = path.string() + ".partial";
        std::ofstream(partial, std::ios::binary) << text;
        std::filesystem::rename(partial, path);
        return;
    }
    EXPECT_EQ(text.substr(start, to - start), table)
        << "rerun with KESTROVAINE_REGENERATE_DOCS=1 to rewrite the table";
}

class EngineBypass : public testing::TestWithParam<double> {};

// Off is the input delayed by the latency, bit for bit. Switching crossfades between that and
// the processed signal over the crossfade time, every frame between the two; once a fade is
// done the output is the one signal exactly, and on return the processed signal is what it
// would have been had it never been switched off, because the module ran all along.
TEST_P(EngineBypass, CrossfadesToTheAlignedInputAndBack) {
    const double rate = GetParam();
    const auto input = test::guitarLike(static_cast<size_t>(rate), rate, 17);
    const std::vector<uint32_t> pattern{128, 7, 1000};
    Engine engine(moduleCopy(), rate);
    const uint32_t latency = engine.latency();
    const uint32_t fade = engine.crossfadeFrames();
    EXPECT_GE(fade, rate * 0.002);
    EXPECT_LE(fade, rate * 0.01);

    const auto wet = runEngine(engine, input, pattern);
    engine.activate();
    const auto dry = runEngine(engine, input, pattern, {}, [](size_t) { return false; });
    for (size_t n = 0; n < input.size(); ++n) {
        ASSERT_EQ(dry[n], n < latency ? 0.0f : input[n - latency]) << "frame " << n;
    }

    // Off from the first block at or after a third, on again from the first at or after two.
    size_t off = 0;
    size_t on = 0;
    for (size_t at = 0, block = 0; at < input.size(); at += pattern[block++ % pattern.size()]) {
        if (off == 0 && at >= input.size() / 3) off = at;
        if (on == 0 && at >= 2 * input.size() / 3) on = at;
    }
    engine.activate();
    const auto switched =
        runEngine(engine, input, pattern, {}, [&](size_t at) { return at < off || at >= on; });
    auto same = [&](const std::vector<float>& want, size_t from, size_t to) {
        return test::firstDifference(std::span(switched).subspan(from, to - from),
                                     std::span(want).subspan(from, to - from));
    };
    EXPECT_EQ(same(wet, 0, off), -1);
    EXPECT_EQ(same(dry, off + fade, on), -1);
    EXPECT_EQ(same(wet, on + fade, input.size()), -1);
    bool mixed = false;
    for (size_t n : {off, on}) {
        for (size_t i = n; i < n + fade; ++i) {
            const float low = std::min(wet[i], dry[i]);
            const float high = std::max(wet[i], dry[i]);
            ASSERT_GE(switched[i], low - 1e-6f) << "frame " << i;
            ASSERT_LE(switched[i], high + 1e-6f) << "frame " << i;
            mixed = mixed || (switched[i] != wet[i] && switched[i] != dry[i]);
        }
    }
    EXPECT_TRUE(mixed);
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineBypass, testing::Values(double(host::designRate), 44100.0),
                         [](const auto& info) { return std::to_string(int(info.param)); });

TEST(Engine, RejectsRatesNoHostUsesAndRunnersWithoutState) {
    for (double rate : {0.0, -48000.0, std::nan("")}) {
        EXPECT_THROW(Engine(moduleCopy(), rate), std::invalid_argument);
    }
    EXPECT_THROW(Engine(host::makeNativeRunner(), host::designRate), std::invalid_argument);
}

}  // namespace
}  // namespace kestrovaine
