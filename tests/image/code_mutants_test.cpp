#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/pedal/emulated_runner.h"
#include "tests/image/image_files.h"

// Code mutants of the real image (a window of random Thumb halfwords, two in five the first half
// of a 32-bit instruction so that the rarer encodings come up) run on both emulators, which must
// agree: the same output bits, or a failed call on both. Under the sanitizers this is also the
// check that no mutant reaches host memory. KESTROVAINE_CODE_MUTANTS=COUNT:SEED runs another
// batch (the fuzz stage runs thousands).

namespace {

using kestrovaine::host::EmulatedRunnerOptions;
using kestrovaine::host::Emulator;
using kestrovaine::host::makeEmulatedRunner;

struct Outcome {
    std::optional<std::vector<float>> output;  // none where a call failed
    std::string failure;
};

Outcome run(const std::string& path, Emulator emulator, const std::vector<float>& input) {
    EmulatedRunnerOptions options;
    options.emulator = emulator;
    Outcome o;
    try {
        auto runner = makeEmulatedRunner(path, options);
        runner->init({50, 50, 50, 50, 50});
        std::vector<float> frames = input;
        for (size_t at = 0; at < frames.size(); at += 2 * 64)
            runner->process(std::span(frames).subspan(at, 2 * 64), {70, 40, 60, 30, 80});
        o.output = frames;
    } catch (const std::runtime_error& e) {
        o.failure = e.what();
    }
    return o;
}

std::vector<uint8_t> mutant(const std::vector<uint8_t>& image, uint32_t codeOffset,
                            uint32_t codeSize, std::mt19937& rng, std::string& what) {
    std::vector<uint8_t> b = image;
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi - 1)(rng);
    };
    const uint32_t start = codeOffset + 2 * pick(20, codeSize / 2 - 256);
    const uint32_t length = 2 * pick(32, 256);
    static constexpr uint16_t prefixes[] = {0xE800, 0xF000, 0xF800, 0xEC00, 0xEE00, 0xED00};
    for (uint32_t at = start; at < start + length; at += 2) {
        uint16_t hw = static_cast<uint16_t>(rng());
        if (pick(0, 5) < 2) hw = static_cast<uint16_t>((hw & 0x07FF) | prefixes[pick(0, 6)]);
        std::memcpy(&b[at], &hw, 2);
    }
    std::ostringstream s;
    s << length << " bytes of code from 0x" << std::hex << start - codeOffset;
    what = s.str();
    return b;
}

void runBatch(int count, uint32_t seed) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    const std::vector<uint8_t> image = readFile(mainImagePath);
    const kestrovaine::host::RegionInfo code =
        makeEmulatedRunner(mainImagePath)->image().regions()[kestrovaine::host::code];
    std::vector<float> input(2 * 256);
    std::mt19937 noise(1);
    for (size_t n = 0; n < input.size(); n += 2)
        input[n] = std::uniform_real_distribution<float>(-0.5f, 0.5f)(noise);
    const std::string path =
        ::testing::TempDir() + "/code_mutant_" + std::to_string(::getpid()) + ".axf";
    std::mt19937 rng(seed);
    int rendered = 0, failed = 0;
    for (int i = 0; i < count; ++i) {
        std::string what;
        const std::vector<uint8_t> bytes = mutant(image, code.fileOffset, code.fileSize, rng, what);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        const Outcome fast = run(path, Emulator::fastest, input);
        const Outcome unicorn = run(path, Emulator::unicorn, input);
        SCOPED_TRACE("mutant " + std::to_string(i) + " of seed " + std::to_string(seed) + ": " +
                     what);
        EXPECT_EQ(fast.output.has_value(), unicorn.output.has_value())
            << "fastest: " << (fast.output ? "rendered" : fast.failure)
            << "\nUnicorn: " << (unicorn.output ? "rendered" : unicorn.failure);
        if (fast.output && unicorn.output) {
            EXPECT_EQ(std::memcmp(fast.output->data(), unicorn.output->data(),
                                  fast.output->size() * sizeof(float)),
                      0)
                << "the two emulators' outputs differ";
            ++rendered;
        } else {
            ++failed;
        }
    }
    std::filesystem::remove(path);
    ::testing::Test::RecordProperty("rendered", rendered);
    ::testing::Test::RecordProperty("failed", failed);
    std::cout << count << " code mutants of seed " << seed << ": " << rendered
              << " rendered alike, " << failed << " failed\n";
}

TEST(CodeMutants, BothEmulatorsAgreeOnAFixedBatch) {
    runBatch(120, 7);
}

TEST(CodeMutants, BothEmulatorsAgreeOnTheBatchAsked) {
    const char* asked = std::getenv("KESTROVAINE_CODE_MUTANTS");
    if (asked == nullptr) GTEST_SKIP() << "KESTROVAINE_CODE_MUTANTS=COUNT:SEED asks for a batch";
    const std::string batch = asked;
    const size_t colon = batch.find(':');
    runBatch(std::stoi(batch.substr(0, colon)),
             colon == std::string::npos
                 ? 1u
                 : static_cast<uint32_t>(std::stoul(batch.substr(colon + 1))));
}

}  // namespace
