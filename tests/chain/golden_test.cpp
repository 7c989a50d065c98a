#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/runner/runner.h"
#include "tests/chain/test_signals.h"

// The golden render: a fixed input through a fixed run of calls, with the output kept bit for bit
// in golden/render.f32 (the first sample of every frame, as 32-bit little-endian floats). Any
// change to a single bit of the output fails this test.
//
// The file was made by running this test with KESTROVAINE_REGENERATE_GOLDEN=1 in the environment,
// after every other chain test had passed:
//   KESTROVAINE_REGENERATE_GOLDEN=1 build/default/tests/chain/chain_tests --gtest_filter='Golden*'
// which writes the file into the source tree and skips the comparison. Regenerate it only for a
// deliberate change of the output, and say in the commit why the output changed.

namespace {

using kestrovaine::host::RunFlagSchedule;

const std::string goldenPath = std::string(KV_GOLDEN_DIR) + "/render.f32";

// Part of the run: its input, the knob block of its calls and the sizes of its blocks, taken in
// turn. A zero size is a call with no frame; init starts the segment with KestrovaineInit.
struct Segment {
    std::vector<float> input;
    KnobParams knobs;
    std::vector<int> blocks;
    bool init = false;
    bool flagZeroFirst = false;
};

std::vector<float> sum(std::vector<float> a, const std::vector<float>& b) {
    for (size_t n = 0; n < a.size(); ++n) a[n] += b[n];
    return a;
}

std::vector<float> burst(int frames, float level, uint32_t seed) {
    chain_test::Noise noise(seed);
    std::vector<float> out(frames);
    for (float& v : out) v = level * noise.next();
    return out;
}

std::vector<Segment> session() {
    using namespace chain_test;
    return {
        // A note at rest, blocks of every kind, a call with no frame and one stopped at entry.
        {sum(pluck(2000, 109, 0.3f, 1), highSine(2000, 0.05f)),
         {35, 60, 50, 50, 50},
         {128, 1, 57, 0, 256, 33, 64},
         true,
         true},
        // A new note while gain rises and master falls, frame by frame.
        {sum(pluck(2000, 73, 0.4f, 2), lowSine(2000, 0.1f)),
         {85, 30, 50, 50, 50},
         {48, 100, 7, 200}},
        // A loud burst at full gain and master while bass, middle and treble start to move.
        {burst(400, 3.0f, 3), {100, 100, 100, 0, 20}, {32}},
        // Their movement goes on, with a call of no frame among the blocks.
        {pluck(800, 151, 0.2f, 4), {100, 100, 100, 0, 20}, {16, 16, 0, 16, 5}},
        // A fresh start at other knob values, master moving a little.
        {lowSine(800, 0.25f), {70, 80, 20, 80, 90}, {100}, true},
        {lowSine(800, 0.25f), {70, 83, 20, 80, 90}, {100, 60}},
    };
}

std::vector<float> renderSession() {
    auto runner = kestrovaine::host::makeNativeRunner();
    std::vector<float> output;
    for (const Segment& s : session()) {
        if (s.init) runner->init(s.knobs);
        std::vector<float> frames = chain_test::interleave(s.input);
        size_t at = 0, call = 0;
        bool flagZero = s.flagZeroFirst;
        while (at < s.input.size()) {
            const size_t size =
                std::min<size_t>(s.blocks[call++ % s.blocks.size()], s.input.size() - at);
            std::span<float> block(frames.data() + 2 * at, 2 * size);
            runner->process(block, s.knobs,
                            flagZero ? RunFlagSchedule::zeroAtEntry() : RunFlagSchedule{});
            if (!flagZero) at += size;
            flagZero = false;
        }
        for (size_t n = 0; n < s.input.size(); ++n) output.push_back(frames[2 * n]);
    }
    return output;
}

std::vector<float> readGolden() {
    std::ifstream in(goldenPath, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()};
    std::vector<float> values(bytes.size() / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = 0;
        for (int b = 3; b >= 0; --b) bits = bits << 8 | bytes[4 * i + b];
        values[i] = std::bit_cast<float>(bits);
    }
    return values;
}

bool writeGolden(const std::vector<float>& values) {
    const std::string temporary = goldenPath + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (float v : values) {
            const uint32_t bits = std::bit_cast<uint32_t>(v);
            for (int b = 0; b < 4; ++b) out.put(static_cast<char>(bits >> (8 * b) & 0xff));
        }
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), goldenPath.c_str()) == 0;
}

TEST(Golden, RenderIsBitForBitTheCheckedInOne) {
    const std::vector<float> rendered = renderSession();
    const char* regenerate = std::getenv("KESTROVAINE_REGENERATE_GOLDEN");
    if (regenerate != nullptr && std::string(regenerate) == "1") {
        ASSERT_TRUE(writeGolden(rendered)) << "cannot write " << goldenPath;
        GTEST_SKIP() << "wrote " << rendered.size() << " frames to " << goldenPath;
    }

    const std::vector<float> golden = readGolden();
    ASSERT_EQ(golden.size(), rendered.size()) << goldenPath << " missing or of the wrong size";
    size_t differing = 0, first = 0;
    double largest = 0;
    for (size_t n = 0; n < golden.size(); ++n) {
        if (std::bit_cast<uint32_t>(golden[n]) == std::bit_cast<uint32_t>(rendered[n])) continue;
        if (differing++ == 0) first = n;
        largest = std::max(largest, std::fabs(static_cast<double>(golden[n]) - rendered[n]));
    }
    EXPECT_EQ(differing, 0u) << "first at frame " << first << ": " << golden[first]
                             << " checked in, " << rendered[first] << " now; largest difference "
                             << largest;
}

// Guards the file itself: a render of silence or of the untouched input would make a weak test.
TEST(Golden, RenderIsAFullAndVariedSignal) {
    const std::vector<float> golden = readGolden();
    ASSERT_FALSE(golden.empty());
    double peak = 0, energy = 0;
    for (float v : golden) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::fabs(static_cast<double>(v)));
        energy += static_cast<double>(v) * v;
    }
    EXPECT_GT(peak, 0.05);
    EXPECT_GT(std::sqrt(energy / golden.size()), 0.005);
}

}  // namespace
