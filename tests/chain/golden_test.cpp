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

#include "dsp/tone_stack.h"
#include "host/runners/runner.h"
#include "tests/chain/test_signals.h"

// The golden render: a fixed input through a fixed run of calls, with the output kept bit for bit
// in golden/render.f32 (the first sample of every frame, as 32-bit little-endian floats). Any
// change to a single bit of the output fails this test. The tone stack works in double precision
// and its output is rounded to single, so a change in the last bits of its coefficients or
// histories seldom reaches the output: golden/tone_stack.txt keeps, for every call, a digest of
// the exact bits of numEQ, denEQ, xEQ and yEQ after it.
//
// The file was made by running this test with KESTROVAINE_REGENERATE_GOLDEN=1 in the environment,
// after every other chain test had passed:
//   KESTROVAINE_REGENERATE_GOLDEN=1 build/default/tests/chain/chain_tests --gtest_filter='Golden*'
// which writes both files into the source tree and skips the comparison. Regenerate it only for a
// deliberate change of the output, and say in the commit why the output changed.

namespace {

using kestrovaine::host::RunFlagSchedule;

const std::string goldenPath = std::string(KV_GOLDEN_DIR) + "/render.f32";
const std::string toneDigestPath = std::string(KV_GOLDEN_DIR) + "/tone_stack.txt";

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

// 64-bit FNV-1a over the bytes of the tone stack's four arrays.
uint64_t toneStackDigest() {
    uint64_t hash = 14695981039346656037ull;
    for (const double* array : {numEQ, denEQ, xEQ, yEQ}) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(array);
        for (size_t i = 0; i < toneCoefficients * sizeof(double); ++i) {
            hash = (hash ^ bytes[i]) * 1099511628211ull;
        }
    }
    return hash;
}

struct Render {
    std::vector<float> output;
    std::vector<std::string> toneDigests;
};

Render renderSession() {
    auto runner = kestrovaine::host::makeNativeRunner();
    Render render;
    std::vector<float>& output = render.output;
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
            char digest[17];
            std::snprintf(digest, sizeof digest, "%016llx",
                          static_cast<unsigned long long>(toneStackDigest()));
            render.toneDigests.push_back(digest);
            if (!flagZero) at += size;
            flagZero = false;
        }
        for (size_t n = 0; n < s.input.size(); ++n) output.push_back(frames[2 * n]);
    }
    return render;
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

std::vector<std::string> readToneDigests() {
    std::ifstream in(toneDigestPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Written beside the final name and renamed into place, so a failed write leaves the old file.
template <typename Write>
bool replaceFile(const std::string& path, Write write) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        write(out);
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool writeGolden(const Render& render) {
    return replaceFile(goldenPath,
                       [&](std::ofstream& out) {
                           for (float v : render.output) {
                               const uint32_t bits = std::bit_cast<uint32_t>(v);
                               for (int b = 0; b < 4; ++b) {
                                   out.put(static_cast<char>(bits >> (8 * b) & 0xff));
                               }
                           }
                       }) &&
           replaceFile(toneDigestPath, [&](std::ofstream& out) {
               for (const std::string& line : render.toneDigests) out << line << '\n';
           });
}

TEST(Golden, RenderIsBitForBitTheCheckedInOne) {
    const Render render = renderSession();
    const std::vector<float>& rendered = render.output;
    const char* regenerate = std::getenv("KESTROVAINE_REGENERATE_GOLDEN");
    if (regenerate != nullptr && std::string(regenerate) == "1") {
        ASSERT_TRUE(writeGolden(render))
            << "cannot write " << goldenPath << " or " << toneDigestPath;
        GTEST_SKIP() << "wrote " << rendered.size() << " frames to " << goldenPath << " and "
                     << render.toneDigests.size() << " digests to " << toneDigestPath;
    }

    const std::vector<std::string> digests = readToneDigests();
    ASSERT_EQ(digests.size(), render.toneDigests.size())
        << toneDigestPath << " missing or of the wrong length";
    for (size_t call = 0; call < digests.size(); ++call) {
        EXPECT_EQ(render.toneDigests[call], digests[call])
            << "tone stack state differs after call " << call << " (and maybe later ones)";
        if (render.toneDigests[call] != digests[call]) break;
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
