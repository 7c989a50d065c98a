/*
 * Checks the render command from its options to the bytes it writes, mostly against a reference
 * made here. That reference is direct(), which calls the module's init and process functions
 * itself; float files and exact comparison make any difference in block size, knob timing or
 * channel handling show. Inputs come from guitarish(), which gives the same samples each time, and
 * are written to a temporary folder first. Tests named Render run the command in this process,
 * while those named Program start the real program for pipes, FIFOs, signals, terminals and user
 * rights. Others cover messages, exit codes and the rule that a refused render leaves no output
 * behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

#include "host/audio/audio_file.h"
#include "host/audio/resample.h"
#include "host/render/riff.h"
#include "host/runners/runner_kind.h"
#include "module/algorithm.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/cli_runner.h"
#include "tests/tools/program_runner.h"

namespace {

using namespace kestrovaine::host;
using kestrovaine::testing::kestrovaine;
using kestrovaine::testing::Program;
using kestrovaine::testing::runProgram;
using kestrovaine::testing::TempFolder;

// Declared ahead of its definition because tests above that point use it.
std::string fileBytes(const std::filesystem::path& path);

// A plucked-string-like test signal: a decaying chord with some noise, at DI level.
std::vector<float> guitarish(size_t frames, double rate) {
    std::vector<float> x(frames);
    // The fixed seed makes two calls with the same length and rate return identical samples, so a
    // test may call again instead of keeping a copy.
    uint32_t seed = 12345;
    for (size_t n = 0; n < frames; ++n) {
        // A linear congruential generator; it relies on unsigned arithmetic wrapping modulo 2^32.
        seed = seed * 1664525u + 1013904223u;
        const double t = n / rate;
        // Dropping the low 8 bits leaves 24, so the quotient lies from 0 to just below 1 and the
        // noise within 0.005 of zero.
        const double noise = (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * 0.01;
        // The decay halves the chord about every 0.35 s. The noise stays outside it, so even a
        // long signal does not fade to nothing. The peak stays below 0.3 + 0.15 + 0.005 = 0.455,
        // clear of full scale.
        x[n] = static_cast<float>(std::exp(-2 * t) *
                                      (0.3 * std::sin(2 * std::numbers::pi * 82.4 * t) +
                                       0.15 * std::sin(2 * std::numbers::pi * 123.5 * t)) +
                                  noise);
    }
    return x;
}

// Float samples are stored bit for bit, so the command reads exactly the values that direct() is
// given.
void writeMono(const std::filesystem::path& path, const std::vector<float>& x, int rate) {
    writeAudioFile(path, Audio{rate, 1, x}, SampleFormat::float32);
}

// The entry points called directly, one call per block, the knob block of each call given.
std::vector<float> direct(const std::vector<float>& input, const KnobParams& start, uint32_t block,
                          const std::function<KnobParams(size_t)>& knobsAt = {}) {
    std::vector<float> frames(2 * input.size());
    // The module works on interleaved stereo in place; a mono input is copied to both channels
    // first, and the same buffer is returned as the output.
    for (size_t n = 0; n < input.size(); ++n) frames[2 * n] = frames[2 * n + 1] = input[n];
    // Every reference starts with its own init on the starting knobs, so what an earlier call did
    // to the module is not meant to carry over.
    KestrovaineInit(&start);
    const uint8_t run = 1;
    for (size_t first = 0; first < input.size(); first += block) {
        // knobsAt receives the first frame of the block, not the number of the block. Without it
        // every block gets the starting knobs.
        const KnobParams k = knobsAt ? knobsAt(first) : start;
        // The last block may be short: 20000 frames in blocks of 64 are 312 full blocks and one of
        // 32.
        const auto count = static_cast<uint32_t>(std::min<size_t>(block, input.size() - first));
        // A frame is two floats, so block start `first` lies at index 2 * first.
        KestrovaineProcess(frames.data() + 2 * first, count, &k, 0, &run);
    }
    return frames;
}

TEST(Render, EqualsTheEntryPointsCalledBlockByBlock) {
    TempFolder folder;
    const auto input = guitarish(20000, 48000);
    writeMono(folder / "in.wav", input, 48000);
    // The order is gain, master, bass, middle, treble, as in the options below; the other tests'
    // five-number lists read the same way.
    const KnobParams knobs{70, 40, 30, 65, 80};
    // 64 is the size used when --block is not given, as the other tests rely on; 1 is the smallest
    // allowed; 37 does not divide 20000 and leaves a last block of 20; 4096 is long.
    for (uint32_t block : {64u, 1u, 37u, 4096u}) {
        const auto r = kestrovaine({"render", (folder / "in.wav").string(), "-o",
                                    (folder / "out.wav").string(), "--block", std::to_string(block),
                                    "--gain", "70", "--master", "40", "--bass", "30", "--middle",
                                    "65", "--treble", "80"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Audio out = readAudioFile(folder / "out.wav");
        EXPECT_EQ(out.rate, 48000);
        EXPECT_EQ(out.channels, 2);
        // Exact equality of floats is intended: the same calls on the same input must give the
        // same bits.
        EXPECT_EQ(out.samples, direct(input, knobs, block)) << "block " << block;
    }
}

// The ARM image under the emulator gives the same bits as the desktop library.
TEST(Render, TheImageEngineEqualsTheNativeOne) {
    // Without the image the test fails with a hint; it does not skip, so an unbuilt image cannot
    // pass unnoticed.
    ASSERT_TRUE(std::filesystem::exists(defaultImagePath))
        << "no image at " << defaultImagePath << ": build it with the arm preset";
    TempFolder folder;
    const auto input = guitarish(3000, 48000);
    writeMono(folder / "in.wav", input, 48000);
    const auto r =
        kestrovaine({"render", (folder / "in.wav").string(), "-o", (folder / "out.wav").string(),
                     "--engine", "image", "--gain", "85", "--treble", "30", "--block", "100"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Knobs that are not given stand at 50, so only gain and treble differ from the middle here.
    EXPECT_EQ(readAudioFile(folder / "out.wav").samples, direct(input, {85, 50, 50, 50, 30}, 100));
}

TEST(Render, WithNoInputRendersTheDemoRiff) {
    TempFolder folder;
    const auto r = kestrovaine({"render", "-o", (folder / "riff.wav").string(), "--gain", "90"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("demo riff"), std::string::npos);
    // The reference is built from the riff generator itself at 48000 Hz, which fixes both the
    // riff's rate and the default block size of 64.
    EXPECT_EQ(readAudioFile(folder / "riff.wav").samples,
              direct(demoRiff(48000), {90, 50, 50, 50, 50}, 64));
}

TEST(Render, AutomationLinesTakeEffectInTheFirstCallAtOrAfterTheirTime) {
    TempFolder folder;
    const auto input = guitarish(9600, 48000);
    writeMono(folder / "in.wav", input, 48000);
    // 0.01 s is frame 480, inside the call that starts at 448: the change lands in the call at
    // 512. 0.1 s is frame 4800, exactly the start of call 75.
    std::ofstream(folder / "knobs.csv") << "# test\ntime_s,gain,master,bass,middle,treble\n"
                                           "0.01,90,,,,\n0.1,,20,,,10\n";
    // The same input without automation, to find the first frame at which the automated render
    // departs from it.
    const auto plain = kestrovaine(
        {"render", (folder / "in.wav").string(), "-o", (folder / "plain.wav").string()});
    const auto r =
        kestrovaine({"render", (folder / "in.wav").string(), "-o", (folder / "auto.wav").string(),
                     "--automation", (folder / "knobs.csv").string()});
    ASSERT_EQ(plain.code, 0) << plain.err;
    ASSERT_EQ(r.code, 0) << r.err;
    const auto a = readAudioFile(folder / "auto.wav").samples;
    const auto p = readAudioFile(folder / "plain.wav").samples;
    size_t firstDifference = 0;
    while (firstDifference < a.size() && a[firstDifference] == p[firstDifference])
        ++firstDifference;
    // The samples are interleaved, so sample index 1024 is frame 512. This also needs the new gain
    // to change the very first sample of its block.
    EXPECT_EQ(firstDifference / 2, 512u);
    // An empty cell keeps the knob's earlier value: the line at 0.1 s sets master and treble, and
    // gain stays at 90 from the line before.
    const auto expected = direct(input, {50, 50, 50, 50, 50}, 64, [](size_t first) {
        KnobParams k{50, 50, 50, 50, 50};
        if (first >= 512) k.gain = 90;
        if (first >= 4800) k.master = 20, k.treble = 10;
        return k;
    });
    EXPECT_EQ(a, expected);
}

// from and to count frames, not samples; with a stride of 2 only the left channel of a stereo
// buffer is read. The range must not be empty, as the sum is divided by its length.
double rms(const std::vector<float>& x, size_t from, size_t to, int stride = 1) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i * stride]) * x[i * stride];
    return std::sqrt(e / (to - from));
}

TEST(Render, AnotherRateIsConvertedToTheDesignRateAndBack) {
    TempFolder folder;
    // Two seconds of the same 220 Hz tone at the rate asked for, so the two renders differ only in
    // the conversion.
    const auto sine = [](double rate) {
        std::vector<float> x(static_cast<size_t>(2 * rate));
        for (size_t n = 0; n < x.size(); ++n) {
            x[n] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 220 * n / rate));
        }
        return x;
    };
    writeMono(folder / "44k.wav", sine(44100), 44100);
    writeMono(folder / "48k.wav", sine(48000), 48000);
    const auto r = kestrovaine(
        {"render", (folder / "44k.wav").string(), "-o", (folder / "44k-out.wav").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("converting to the design rate of 48000 Hz"), std::string::npos) << r.err;
    ASSERT_EQ(kestrovaine({"render", (folder / "48k.wav").string(), "-o",
                           (folder / "48k-out.wav").string()})
                  .code,
              0);
    const Audio converted = readAudioFile(folder / "44k-out.wav");
    const Audio reference = readAudioFile(folder / "48k-out.wav");
    EXPECT_EQ(converted.rate, 44100);
    // 2 * 44100 frames: converting to 48000 Hz and back must neither add nor lose a frame.
    EXPECT_EQ(converted.frames(), 88200u);
    // Both windows cover 0.5 s to 2 s, each in frames of its own rate. Leaving out the start keeps
    // the onset out of the level, and 1.5 s holds 330 whole periods of 220 Hz.
    const double level = rms(converted.samples, 22050, 88200, 2);
    const double expected = rms(reference.samples, 24000, 96000, 2);
    // 0.05 dB allows a difference in level of about 0.6 %.
    EXPECT_NEAR(20 * std::log10(level / expected), 0.0, 0.05);
    // Both channels carry the same converted signal.
    for (size_t n = 0; n < converted.frames(); ++n) {
        ASSERT_EQ(converted.samples[2 * n], converted.samples[2 * n + 1]);
    }
}

TEST(Render, MultiChannelInputUsesTheFirstChannelOrTheMix) {
    TempFolder folder;
    const auto a = guitarish(6000, 48000);
    // The three channels are clearly different: the signal, the signal halved and inverted, and a
    // constant. Taking the wrong channel or a wrong mix cannot pass by chance.
    Audio three{48000, 3, std::vector<float>(3 * a.size())};
    std::vector<float> mix(a.size());
    for (size_t n = 0; n < a.size(); ++n) {
        three.samples[3 * n] = a[n];
        three.samples[3 * n + 1] = -0.5f * a[n];
        three.samples[3 * n + 2] = 0.1f;
        // Summed in double and rounded to float once, after the division, because the result is
        // compared exactly. A sample of 0.3 gives (0.3 - 0.15 + 0.1) / 3, about 0.083.
        mix[n] = static_cast<float>((static_cast<double>(a[n]) + (-0.5f * a[n]) + 0.1f) / 3);
    }
    writeAudioFile(folder / "three.wav", three, SampleFormat::float32);
    const std::string in = (folder / "three.wav").string();
    ASSERT_EQ(kestrovaine({"render", in, "-o", (folder / "first.wav").string()}).code, 0);
    ASSERT_EQ(kestrovaine({"render", in, "--downmix", "-o", (folder / "mix.wav").string()}).code,
              0);
    ASSERT_EQ(
        kestrovaine({"render", in, "--channels", "1", "-o", (folder / "one.wav").string()}).code,
        0);
    const KnobParams k{50, 50, 50, 50, 50};
    const auto first = direct(a, k, 64);
    EXPECT_EQ(readAudioFile(folder / "first.wav").samples, first);
    EXPECT_EQ(readAudioFile(folder / "mix.wav").samples, direct(mix, k, 64));
    const Audio one = readAudioFile(folder / "one.wav");
    ASSERT_EQ(one.channels, 1);
    ASSERT_EQ(one.frames(), a.size());
    // The one-channel file must be the first channel of the stereo render, so every second sample
    // of the reference is compared.
    for (size_t n = 0; n < a.size(); ++n) ASSERT_EQ(one.samples[n], first[2 * n]);
}

TEST(Render, PcmOutputIsTheFloatOutputWithinDither) {
    TempFolder folder;
    writeMono(folder / "in.wav", guitarish(4800, 48000), 48000);
    const std::string in = (folder / "in.wav").string();
    // The float render of the same input serves as the exact signal that each PCM file is measured
    // against.
    ASSERT_EQ(kestrovaine({"render", in, "-o", (folder / "f.wav").string()}).code, 0);
    const Audio f = readAudioFile(folder / "f.wav");
    for (const auto& [format, bits] :
         {std::pair{"pcm16", 16}, std::pair{"pcm24", 24}, std::pair{"pcm32", 32}}) {
        const auto path = (folder / (std::string(format) + ".wav")).string();
        ASSERT_EQ(kestrovaine({"render", in, "-o", path, "--format", format}).code, 0);
        const Audio q = readAudioFile(path);
        ASSERT_EQ(q.samples.size(), f.samples.size());
        for (size_t i = 0; i < q.samples.size(); ++i) {
            // Read back as float, which rounds 32-bit PCM to 24 bits.
            const double step = std::max(1.5 * std::ldexp(1.0, 1 - bits),
                                         std::fabs(f.samples[i]) * std::ldexp(1.0, -23));
            ASSERT_LE(std::fabs(q.samples[i] - f.samples[i]), step) << format;
        }
        // Each channel has its own dither, as the README says: equal in float, not in PCM.
        size_t differ = 0;
        // Adds one for each frame whose two channels differ. The float file must show none, which
        // proves that any difference in the PCM file comes from the quantising.
        for (size_t n = 0; n < q.frames(); ++n) {
            EXPECT_EQ(f.samples[2 * n], f.samples[2 * n + 1]);
            differ += q.samples[2 * n] != q.samples[2 * n + 1];
        }
        // 32-bit PCM read back as float has its dither rounded away.
        if (bits < 32) {
            // Independent dither need not change every frame, so a tenth of them is enough to tell
            // it from one dither shared by both channels.
            EXPECT_GT(differ, q.frames() / 10) << format;
        }
    }
}

// --output-rate converts the module's output from the design rate straight to the rate asked,
// so codecs bound to some rates take any input.
TEST(Render, TheOutputRateIsTheOneAskedFor) {
    TempFolder folder;
    const auto input = guitarish(9600, 48000);
    writeMono(folder / "in48.wav", input, 48000);
    writeMono(folder / "in44.wav", guitarish(8820, 44100), 44100);
    writeMono(folder / "in96.wav", guitarish(19200, 96000), 96000);
    const auto names = containerNames();
    // MP3 depends on how the audio library was built; without it the second case writes Ogg, which
    // also takes 44100 Hz.
    const bool mp3 = std::find(names.begin(), names.end(), "mp3") != names.end();
    // Each case is 0.2 s long, so the expected length is the output rate divided by 5: 9600, 8820
    // and 19200 frames. In two of them the input rate, the design rate and the output rate are not
    // all different, which covers both a skipped first and a skipped second conversion.
    const struct {
        const char* input;
        const char* output;
        const char* rate;
        int frames;
    } cases[] = {
        {"in44.wav", "out.opus", "48000", 9600},
        {"in96.wav", mp3 ? "out.mp3" : "out.ogg", "44100", 8820},
        {"in48.wav", "out.wav", "44100", 8820},
        {"in44.wav", "out.flac", "96000", 19200},
    };
    for (const auto& c : cases) {
        const auto r = kestrovaine({"render", (folder / c.input).string(), "-o",
                                    (folder / c.output).string(), "--output-rate", c.rate});
        ASSERT_EQ(r.code, 0) << c.output << r.err;
        const Audio out = readAudioFile(folder / c.output);
        EXPECT_EQ(out.rate, std::stoi(c.rate)) << c.output;
        // Lossy codecs may pad their last frame.
        EXPECT_NEAR(static_cast<double>(out.frames()), c.frames, 2000) << c.output;
        // A WAV file has no codec frames to pad, so its length is checked exactly.
        if (std::string(c.output) == "out.wav") {
            EXPECT_EQ(out.frames(), 8820u);
        }
    }
    // At the design rate, the output is the module's converted in one go.
    const auto frames = direct(input, {50, 50, 50, 50, 50}, 64);
    std::vector<float> left(input.size());
    for (size_t n = 0; n < left.size(); ++n) left[n] = frames[2 * n];
    // One conversion of the left channel. The exact comparison below fails if the command went
    // through another rate on the way or converted block by block with a different result.
    const auto expected = resample(left, 48000, 44100);
    const Audio out = readAudioFile(folder / "out.wav");
    for (size_t n = 0; n < out.frames(); ++n) {
        ASSERT_EQ(out.samples[2 * n], expected[n]) << n;
        ASSERT_EQ(out.samples[2 * n + 1], expected[n]) << n;
    }
    // The input's own rate asked for is no rate asked for.
    ASSERT_EQ(kestrovaine({"render", (folder / "in44.wav").string(), "-o",
                           (folder / "same.wav").string(), "--output-rate", "44100"})
                  .code,
              0);
    ASSERT_EQ(kestrovaine(
                  {"render", (folder / "in44.wav").string(), "-o", (folder / "plain.wav").string()})
                  .code,
              0);
    // Whole files are compared, header included, so asking for the input's rate must take the very
    // same path as not asking.
    EXPECT_EQ(fileBytes(folder / "same.wav"), fileBytes(folder / "plain.wav"));
    // Opus does not accept 44100 Hz, and the output keeps the input's rate unless told otherwise.
    // The refusal has to name the option that solves it.
    const auto refused =
        kestrovaine({"render", (folder / "in44.wav").string(), "-o", (folder / "x.opus").string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("--output-rate converts"), std::string::npos) << refused.err;
}

// .wav is RF64 only past 4 GiB; .rf64 is RF64 at any length.
TEST(Render, AnRf64NameGetsRf64) {
    TempFolder folder;
    const auto input = guitarish(3000, 48000);
    writeMono(folder / "in.wav", input, 48000);
    for (const auto& [name, magic] :
         {std::pair{"out.rf64", "RF64"}, std::pair{"out.wav", "RIFF"}}) {
        ASSERT_EQ(
            kestrovaine({"render", (folder / "in.wav").string(), "-o", (folder / name).string()})
                .code,
            0);
        // The first four bytes name the container. The next check shows that the samples do not
        // depend on which of the two was chosen.
        EXPECT_EQ(fileBytes(folder / name).substr(0, 4), magic);
        EXPECT_EQ(readAudioFile(folder / name).samples, direct(input, {50, 50, 50, 50, 50}, 64));
    }
}

// --quality trades size for quality in every lossy codec, and is refused elsewhere.
TEST(Render, QualityOfLossyCodecs) {
    TempFolder folder;
    writeMono(folder / "in.wav", guitarish(48000, 48000), 48000);
    const auto names = containerNames();
    for (const char* ext : {"ogg", "opus", "mp3"}) {
        // Codecs the audio library was built without are passed over, so the test covers as many
        // as the build offers.
        if (std::find(names.begin(), names.end(), ext) == names.end()) continue;
        uintmax_t size[2] = {};
        for (int q : {0, 1}) {
            const auto path = folder / ("q" + std::to_string(q) + "." + ext);
            const auto r = kestrovaine({"render", (folder / "in.wav").string(), "-o", path.string(),
                                        "--quality", q ? "10" : "0"});
            ASSERT_EQ(r.code, 0) << ext << r.err;
            size[q] = std::filesystem::file_size(path);
        }
        // The highest quality must take more than twice the bytes of the lowest. A plain "larger"
        // could come from small variations even if the option had hardly any effect.
        EXPECT_LT(2 * size[0], size[1]) << ext;
    }
    const auto r = kestrovaine({"render", (folder / "in.wav").string(), "-o",
                                (folder / "x.wav").string(), "--quality", "5"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no lossy codec for --quality"), std::string::npos) << r.err;
    // The name alone rules the option out, so the refusal must come before the output exists.
    EXPECT_FALSE(std::filesystem::exists(folder / "x.wav"));
}

TEST(Render, EachErrorExitsNonZeroWithItsMessageAndLeavesNoOutput) {
    TempFolder folder;
    writeMono(folder / "in.wav", guitarish(2000, 48000), 48000);
    // Begins with the letters of a WAV file, so looking at the first four bytes is not enough to
    // reject it.
    std::ofstream(folder / "garbage.wav") << "RIFF but not really";
    std::ofstream(folder / "bad.csv") << "time_s,gain,master,bass,middle,treble\n0,1,,,,\n"
                                         "# fine so far\n0.5,200,,,,\n";
    std::filesystem::create_directory(folder / "sub");
    // A second name for the same file. Comparing paths as text cannot reveal it; the files
    // themselves must be compared.
    std::filesystem::create_hard_link(folder / "in.wav", folder / "link.wav");
    const std::string in = (folder / "in.wav").string();
    const std::string out = (folder / "out.wav").string();
    // The cases below must leave the number of files in the folder as it is here, which also
    // catches temporary files under any name.
    const auto before = folder.names();
    const auto inputBytes = std::filesystem::file_size(folder / "in.wav");
    // Code 2 goes with a command line refused as written, such as gain 101; code 1 with a request
    // that fails on the files or formats involved, such as an input that does not exist or FLAC
    // with float samples. The path through sub/../link.wav reaches the input both by a detour and
    // by its hard link. The same input given twice for a folder would put two results under one
    // name.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        {{"render", (folder / "none.wav").string(), "-o", out}, 1, "does not exist"},
        {{"render", (folder / "garbage.wav").string(), "-o", out}, 1, "not an audio format"},
        {{"render", in, "-o", (folder / "out.flac").string(), "--format", "float"},
         1,
         "FLAC holds only PCM"},
        {{"render", in, "-o", out, "--format", "pcm8"}, 2, "--format"},
        {{"render", in, "-o", out, "--gain", "101"}, 2, "--gain: 101 is outside 0-100"},
        {{"render", in, "-o", out, "--treble", "-1"}, 2, "--treble: -1 is outside 0-100"},
        {{"render", in, "-o", out, "--block", "0"}, 2, "--block: 0 is outside 1-65536"},
        {{"render", in, "-o", out, "--block", "65537"}, 2, "--block: 65537 is outside"},
        {{"render", in, "-o", out, "--automation", (folder / "bad.csv").string()},
         1,
         "bad.csv:4: gain 200 is outside 0-100"},
        {{"render", in, "-o", out, "--automation", (folder / "no.csv").string()}, 2, "no.csv"},
        {{"render", in, "-o", in}, 1, "is the input file"},
        {{"render", in, "-o", (folder / "sub" / ".." / "link.wav").string()},
         1,
         "is the input file"},
        {{"render", in, "-o", (folder / "sub").string()}, 1, "is a folder"},
        {{"render", in, "-o", out, "--engine", "image", "--image", (folder / "none.axf").string()},
         1,
         "no module image at"},
        {{"render", in, "-o", out, "--channels", "3"}, 2, "--channels"},
        {{"render", in}, 2, "--output is required"},
        {{"render", in, "-o", (folder / "out.xyz").string()}, 2, "no format this build writes"},
        {{"render", in, "-o", out, "--container", "nonsense"}, 2, "--container nonsense"},
        {{"render", in, "-o", (folder / "noext").string()}, 2, "no extension"},
        {{"render", in, "-o", (folder / "out.ogg").string(), "--format", "pcm16"},
         1,
         "compressed codec"},
        {{"render", in, "-o", out, "--input-channel", "2"}, 1, "there is no channel 2"},
        {{"render", in, "-o", out, "--input-channel", "1", "--downmix"}, 2, "excludes"},
        {{"render", in, "-o", out, "--input-gain", "60"}, 2, "--input-gain: 60 is outside"},
        {{"render", in, in, "-o", (folder / "sub").string() + "/"}, 1, "would both be written"},
        {{"render", in, (folder / "link.wav").string(), "-o", (folder / "two.wav").string()},
         2,
         "2 inputs go into a folder: end the output"},
        {{"render", "-", in, "-o", (folder / "sub").string() + "/"}, 2, "standard input"},
        {{"render", in, "-o", (folder / "sub").string() + "/", "--container", "xyz"},
         2,
         "--container xyz"},
    };
    for (const auto& c : cases) {
        const auto r = kestrovaine(c.args);
        EXPECT_EQ(r.code, c.code) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(folder.names().size(), before.size()) << c.message;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.message;
    }
    // Several cases name the input as the output, so its size is checked to show that it was not
    // truncated before the refusal.
    EXPECT_EQ(std::filesystem::file_size(folder / "in.wav"), inputBytes);
}

// Automation files with lines of tens of megabytes, and names and cells with escape sequences,
// end in one short line naming the place, with nothing of them reaching the terminal raw.
TEST(Render, HostileTextEndsInAShortEscapedMessage) {
    TempFolder folder;
    writeMono(folder / "in.wav", guitarish(2000, 48000), 48000);
    const std::string in = (folder / "in.wav").string();
    const std::string out = (folder / "out.wav").string();
    const std::string header = "time_s,gain,master,bass,middle,treble\n";
    // Two of the files are a header and one line of nothing but commas; the third has a number 100
    // million digits long. In the last, both the file name and the gain cell hold raw escape
    // characters, while the expected message holds a backslash and the letters x1b.
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"commas50.csv", header + std::string(50'000'000, ','),
         "commas50.csv:2: the line is longer"},
        {"commas100.csv", header + std::string(100'000'000, ','), "commas100.csv:2: the line is"},
        {"number100.csv", header + "0," + std::string(100'000'000, '5') + ",,,,\n",
         "number100.csv:2: the line is longer"},
        {"escape\x1b[2J.csv", header + "0,\x1b]0;title\x07,,,,\n",
         "escape\\x1b[2J.csv:2: gain '\\x1b]0;title\\x07' is not a number"},
    };
    for (const auto& c : cases) {
        // Binary mode writes the control characters exactly as given.
        std::ofstream(folder / c.name, std::ios::binary) << c.text;
        const auto r =
            kestrovaine({"render", in, "-o", out, "--automation", (folder / c.name).string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 300);
        // Holds for the 100 MB lines as well, so the message may not quote the line it complains
        // about in full.
        EXPECT_LT(r.err.size(), 400u);
        // The raw escape byte must not appear anywhere in the text, not only in the part matched
        // above.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(out));
        // Removed at once, so files of up to 100 MB do not pile up while the loop runs.
        std::filesystem::remove(folder / c.name);
    }
    // The same escaping for an input path, which takes another way to the message than an
    // automation file.
    const auto r = kestrovaine({"render", (folder / "take\x1b[31m.wav").string(), "-o", out});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("take\\x1b[31m.wav' does not exist"), std::string::npos) << r.err;
}

// A preset is the table's knobs, any knob given beside it wins.
TEST(Render, APresetGivesItsKnobsAndKnobOptionsOverrideThem) {
    TempFolder folder;
    const auto input = guitarish(6000, 48000);
    writeMono(folder / "in.wav", input, 48000);
    // The third case puts --bass before --preset: the knob still wins, so the order of the options
    // does not matter. In the second, treble 10 replaces the preset's own value and the other four
    // stay.
    const struct {
        std::vector<std::string> args;
        KnobParams knobs;
    } cases[] = {
        {{"--preset", "crunch"}, {50, 50, 55, 55, 60}},
        {{"--preset", "full-gain", "--treble", "10"}, {100, 40, 60, 45, 10}},
        {{"--bass", "0", "--preset", "clean"}, {0, 70, 0, 50, 55}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", (folder / "in.wav").string(), "-o",
                                         (folder / "out.wav").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = kestrovaine(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(readAudioFile(folder / "out.wav").samples, direct(input, c.knobs, 64))
            << c.args.front();
    }
    // An unknown preset counts as a mistake on the command line, hence 2.
    EXPECT_EQ(kestrovaine({"render", "-o", "x.wav", "--preset", "loud"}).code, 2);
}

// Dual mono: each output channel is the render of its input channel alone, on either engine.
TEST(Render, DualMonoRendersEachChannelThroughItsOwnAmplifier) {
    TempFolder folder;
    const auto left = guitarish(5000, 48000);
    auto right = guitarish(5000, 48000);
    // The right channel is the left one inverted and 1.7 times as loud. Clipping makes its output
    // more than a scaled copy, so swapped channels or a state shared between them would show.
    for (auto& v : right) v *= -1.7f;
    Audio stereo{48000, 2, {}};
    for (size_t n = 0; n < left.size(); ++n)
        stereo.samples.insert(stereo.samples.end(), {left[n], right[n]});
    writeAudioFile(folder / "in.wav", stereo, SampleFormat::float32);
    const KnobParams knobs{80, 50, 50, 50, 50};
    // Each reference feeds one input channel to the module on its own; the loop below takes the
    // first output channel of each.
    const auto l = direct(left, knobs, 64), r = direct(right, knobs, 64);
    for (const char* engine : {"native", "image"}) {
        const auto result = kestrovaine({"render", (folder / "in.wav").string(), "-o",
                                         (folder / "out.wav").string(), "--stereo", "dual-mono",
                                         "--gain", "80", "--engine", engine});
        // Two amplifiers at once need two copies of the module. Where no copy can be made, the
        // native engine must refuse and say why; the image engine is still compared in the next
        // round.
        if (!KESTROVAINE_PRIVATE_COPIES && std::string_view(engine) == "native") {
            // The sanitizer builds have one module in the process and no library to copy.
            EXPECT_EQ(result.code, 1);
            EXPECT_NE(result.err.find("needs the module library"), std::string::npos) << result.err;
            continue;
        }
        ASSERT_EQ(result.code, 0) << result.err;
        const Audio out = readAudioFile(folder / "out.wav");
        ASSERT_EQ(out.frames(), left.size());
        for (size_t n = 0; n < out.frames(); ++n) {
            ASSERT_EQ(out.samples[2 * n], l[2 * n]) << engine << " frame " << n;
            ASSERT_EQ(out.samples[2 * n + 1], r[2 * n]) << engine << " frame " << n;
        }
    }
    // One output channel contradicts two separate amplifiers, so the combination is refused on the
    // command line.
    EXPECT_EQ(
        kestrovaine({"render", (folder / "in.wav").string(), "-o", (folder / "out.wav").string(),
                     "--stereo", "dual-mono", "--channels", "1"})
            .code,
        2);
}

// A file that ends before its header says is rendered as far as it goes, said, and exits 1.
TEST(Render, AShortInputIsRenderedAsFarAsItGoesAndFails) {
    TempFolder folder;
    const auto input = guitarish(9600, 48000);
    writeAudioFile(folder / "full.wav", Audio{48000, 1, input}, SampleFormat::pcm16);
    std::ifstream full(folder / "full.wav", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(full)), std::istreambuf_iterator<char>());
    // Cuts the file in the middle while its header still promises 9600 frames. At two bytes a
    // frame, half the file is a little under 4800 frames, as the header takes up part of it.
    std::ofstream(folder / "cut.wav", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const auto r =
        kestrovaine({"render", (folder / "cut.wav").string(), "-o", (folder / "out.wav").string()});
    // Fails although the output is written: a script must be able to tell a partial render from a
    // whole one.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("ends early"), std::string::npos) << r.err;
    const Audio out = readAudioFile(folder / "out.wav");
    // The bounds are loose because the exact number depends on the size of the header.
    EXPECT_GT(out.frames(), 4000u);
    EXPECT_LT(out.frames(), 4900u);
}

TEST(Render, NoticesForClippingASilentChannelAndAnotherDesignRate) {
    TempFolder folder;
    const auto a = guitarish(4800, 48000);
    Audio stereo{48000, 2, std::vector<float>(2 * a.size())};
    // Only the second channel is filled; the first keeps the zeros it was created with.
    for (size_t n = 0; n < a.size(); ++n) stereo.samples[2 * n + 1] = a[n];
    writeAudioFile(folder / "right.wav", stereo, SampleFormat::float32);
    const std::string in = (folder / "right.wav").string();
    const std::string out = (folder / "out.wav").string();
    // 24 dB is a factor of about 16, which with gain and master at 100 drives the output past full
    // scale. PCM has to clip it while a float file can hold it, so the two notices differ. The
    // case without options reads channel 1, which is silent.
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--input-gain", "24", "--gain", "100", "--master", "100", "--format", "pcm16",
          "--input-channel", "2"},
         "were clipped in the wav, 16-bit PCM file"},
        {{"--input-gain", "24", "--gain", "100", "--master", "100", "--input-channel", "2"},
         "are kept in the float file"},
        {{}, "channel 1 of the input is silent while channel 2 is not"},
        {{"--rate", "44100", "--input-channel", "2"}, "the module was voiced for 48000 Hz"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", in, "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = kestrovaine(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The same command again with --quiet: each notice above must disappear, not just move.
        args.push_back("--quiet");
        EXPECT_EQ(kestrovaine(args).err, "");
    }
    const auto plain = kestrovaine({"render", in, "-o", out, "--input-channel", "2"});
    EXPECT_EQ(plain.err, "");
    // Every render here writes to the same path, so this reads the one just made, with channel 2
    // and default knobs.
    EXPECT_EQ(readAudioFile(out).samples, direct(a, {50, 50, 50, 50, 50}, 64));
}

TEST(Render, AnAutomationLineAtTimeZeroIsWhereInitStarts) {
    TempFolder folder;
    const auto input = guitarish(4800, 48000);
    writeMono(folder / "in.wav", input, 48000);
    // Two lines at time 0 are merged, gain from the first and treble from the second. They replace
    // --gain 10 before init, so the module starts at 90 and does not move there from 10. Columns
    // left out of the header keep their defaults.
    std::ofstream(folder / "k.csv") << "time_s,gain,treble\n0,90,\n0,,20\n";
    const auto r =
        kestrovaine({"render", (folder / "in.wav").string(), "-o", (folder / "out.wav").string(),
                     "--automation", (folder / "k.csv").string(), "--gain", "10"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readAudioFile(folder / "out.wav").samples, direct(input, {90, 50, 50, 50, 20}, 64));
}

// Every file of a batch, at any -j, is the file a render of it alone gives.
TEST(Render, ManyFilesIntoAFolderInParallelEqualSingleRenders) {
    TempFolder folder;
    std::vector<std::string> args = {"render"};
    // The inputs differ in length, level, rate and container, so a worker that mixed up files or
    // kept state from the one before would give other bytes. The loudest is scaled by 1.7, which
    // keeps its peak below 0.78 and the 24-bit file unclipped.
    for (int i = 0; i < 5; ++i) {
        const auto path = folder / ("take" + std::to_string(i) + (i == 4 ? ".flac" : ".wav"));
        auto x = guitarish(6000 + 1000 * i, 48000);
        for (auto& v : x) v *= 0.5f + 0.3f * i;
        writeAudioFile(path, Audio{i == 3 ? 44100 : 48000, 1, x},
                       i == 4 ? SampleFormat::pcm24 : SampleFormat::float32);
        args.push_back(path.string());
    }
    for (const char* jobs : {"1", "3"}) {
        const auto out = folder / ("out" + std::string(jobs));
        // A copy, because args is used again for the next number of jobs and for the single
        // renders.
        std::vector<std::string> batch = args;
        // The slash at the end marks the output as a folder, which does not exist yet.
        batch.insert(batch.end(), {"-o", out.string() + "/", "-j", jobs, "--gain", "70", "-q"});
        const auto r = kestrovaine(batch);
        ASSERT_EQ(r.code, 0) << r.err;
        // Starts at 1 because args[0] is the command name.
        for (size_t i = 1; i < args.size(); ++i) {
            const auto name = std::filesystem::path(args[i]).filename();
            // Keeps the original extension, since that chooses the output container.
            const auto alone = folder / ("alone-" + name.string());
            ASSERT_EQ(
                kestrovaine({"render", args[i], "-o", alone.string(), "--gain", "70", "-q"}).code,
                0);
            std::ifstream a(out / name, std::ios::binary), b(alone, std::ios::binary);
            const std::string x((std::istreambuf_iterator<char>(a)), {});
            const std::string y((std::istreambuf_iterator<char>(b)), {});
            // Two files that could not be opened would both read as empty and compare equal, so
            // emptiness is ruled out first.
            EXPECT_FALSE(x.empty());
            EXPECT_EQ(x, y) << name << " at -j " << jobs;
        }
    }
    // An existing folder takes several inputs without the slash.
    EXPECT_EQ(
        kestrovaine({"render", args[1], args[2], "-o", (folder / "out1").string(), "-q"}).code, 0);
}

// A file that cannot be opened gives an empty string. On a FIFO the opening waits for a writer and
// the reading goes on until the writer closes, which the FIFO tests depend on.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Emits the lowest `bytes` bytes of v, the highest of them first: bigEndian(24) is 0, 0, 0, 24 and
// bigEndian(1, 2) is 0, 1.
std::string bigEndian(uint32_t v, int bytes = 4) {
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
    return out;
}

// Headers that point past the end of their file: an AU data size of 0xFFFFFFF0 and an AIFF SSND
// offset of 2 GiB, each before 4800 whole frames. Both are rendered in full and said; the AU,
// whose header promises more than the file holds, ends early and exits 1.
TEST(Render, HeadersPointingPastTheEndAreReadAsFarAsTheFileGoes) {
    TempFolder folder;
    const auto input = guitarish(4800, 48000);
    std::string floats, shorts;
    for (float v : input) {
        uint32_t bits;
        // Copies the float's bits unchanged; a cast would convert the value to a whole number.
        std::memcpy(&bits, &v, 4);
        floats += bigEndian(bits);
        // The mask keeps the low 16 bits of a negative number, its two's complement form: -1
        // becomes 0xFFFF.
        shorts += bigEndian(static_cast<uint32_t>(std::lround(v * 32767.0)) & 0xFFFF, 2);
    }
    // The AU header is six words: the magic, the header's size of 24, the data size, encoding 6
    // for 32-bit float, the rate and the channel count.
    const std::string au = ".snd" + bigEndian(24) + bigEndian(0xFFFFFFF0) + bigEndian(6) +
                           bigEndian(48000) + bigEndian(1) + floats;
    // 48000 as an 80-bit extended float: exponent 16383 + 15, mantissa 48000 / 2^15 * 2^63.
    const std::string rate = bigEndian(16383 + 15, 2) + bigEndian(0xBB800000) + bigEndian(0);
    // The chunk size of 18 is 2 for channels, 4 for frames, 2 for bits per sample and 10 for the
    // rate.
    const std::string comm =
        "COMM" + bigEndian(18) + bigEndian(1, 2) + bigEndian(4800) + bigEndian(16, 2) + rate;
    // The 8 added to the size covers the offset and block size fields that precede the samples.
    // The offset is the false value; the sizes are right.
    const std::string ssnd = "SSND" + bigEndian(8 + static_cast<uint32_t>(shorts.size())) +
                             bigEndian(0x7FFFFFF0) + bigEndian(0) + shorts;
    const std::string aiff = "FORM" +
                             bigEndian(static_cast<uint32_t>(4 + comm.size() + ssnd.size())) +
                             "AIFF" + comm + ssnd;
    // The AIFF reference is what the 16-bit file holds, not the signal before rounding. Joining
    // the bytes and casting to int16_t restores the sign, so 0xFFFF is -1 again, and dividing by
    // 32768 matches how the file is read back.
    std::vector<float> fromShorts;
    for (size_t i = 0; i < shorts.size(); i += 2) {
        const auto v = static_cast<int16_t>(static_cast<uint8_t>(shorts[i]) << 8 |
                                            static_cast<uint8_t>(shorts[i + 1]));
        fromShorts.push_back(static_cast<float>(v) / 32768.0f);
    }
    // 4294967280 is 0xFFFFFFF0, and 19200 is 4800 frames of 4 bytes. The AIFF's frame count is
    // true and its samples are complete, so it only earns a notice and exits 0.
    const struct {
        const char* name;
        std::string bytes;
        int code;
        std::string message;
        std::vector<float> samples;
    } cases[] = {
        {"lie.au", au, 1,
         "ends early: its header gives 4294967280 bytes of data, the file holds 19200; rendered "
         "the 4800 frames it holds",
         input},
        {"lie.aiff", aiff, 0, "its SSND offset of 2147483632 bytes runs past the end", fromShorts},
    };
    for (const auto& c : cases) {
        std::ofstream(folder / c.name, std::ios::binary) << c.bytes;
        const auto r = kestrovaine(
            {"render", (folder / c.name).string(), "-o", (folder / "out.wav").string()});
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(readAudioFile(folder / "out.wav").samples,
                  direct(c.samples, {50, 50, 50, 50, 50}, 64))
            << c.name;
    }
}

// Standard input and output, /dev/stdout and a FIFO carry the same render as files do.
TEST(Program, ReadsAndWritesThroughPipesAndFifos) {
    TempFolder folder;
    const auto input = guitarish(7000, 48000);
    writeMono(folder / "in.wav", input, 48000);
    const auto expected = direct(input, {50, 50, 50, 50, 50}, 64);
    const std::string wav = fileBytes(folder / "in.wav");
    // What the program writes to standard output is an AU file, so it is saved under that
    // extension and read back like any other.
    const auto decoded = [&](const std::string& au) {
        std::ofstream(folder / "got.au", std::ios::binary) << au;
        return readAudioFile(folder / "got.au").samples;
    };
    const auto piped = runProgram({"render", "-", "-o", "-"}, wav);
    ASSERT_TRUE(WIFEXITED(piped.status) && WEXITSTATUS(piped.status) == 0) << piped.err;
    EXPECT_EQ(decoded(piped.out), expected);
    const auto dev = runProgram({"render", (folder / "in.wav").string(), "-o", "/dev/stdout"});
    ASSERT_TRUE(WIFEXITED(dev.status) && WEXITSTATUS(dev.status) == 0) << dev.err;
    EXPECT_EQ(dev.out, piped.out);
    // Finishing an output by renaming a new file onto its path would have replaced this link with
    // a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink("/dev/stdout"));
    // A WAV header holds lengths that are known only at the end, and a pipe cannot be wound back
    // to fill them in.
    const auto wavToPipe = runProgram({"render", "-", "-o", "-", "--container", "wav"}, wav);
    EXPECT_EQ(WEXITSTATUS(wavToPipe.status), 1);
    EXPECT_NE(wavToPipe.err.find("cannot be written to a pipe"), std::string::npos);

    const auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string fromFifo;
    // The reader needs a thread of its own: opening a FIFO waits for the other end, and runProgram
    // returns only when the program has ended.
    std::thread reader([&] { fromFifo = fileBytes(fifo); });
    const auto r = runProgram({"render", (folder / "in.wav").string(), "-o", fifo.string()});
    // fromFifo belongs to the reader thread until it is joined, so the comparison has to come
    // after this.
    reader.join();
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_EQ(fromFifo, piped.out);
}

// Whether the process holds a file in the folder open, named or not.
bool writesInto(pid_t pid, const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // On Linux each entry here is a link to the open file, and its target starts with the
        // folder's path even when the file has no name there. An entry that is gone by now sets
        // the error and is passed over. The slash added below keeps a folder whose name merely
        // begins the same from matching.
        const auto target = std::filesystem::read_symlink(fd.path(), error).string();
        if (!error && target.rfind(folder.string() + "/", 0) == 0) return true;
    }
    return false;
}

// Formats read with seeks come through a pipe as well as from a file: the pipe is spooled.
TEST(Program, SeekingFormatsAndRawSamplesComeThroughAPipe) {
    TempFolder folder;
    Audio stereo{44100, 2, {}};
    const auto x = guitarish(30000, 44100);
    for (float v : x) stereo.samples.insert(stereo.samples.end(), {v, 0.5f * v});
    for (const char* name : {"in.flac", "in.aiff", "in.caf", "in.wav"})
        writeAudioFile(folder / name, stereo, SampleFormat::pcm24);
    // The Ogg input is made by the command itself from the WAV, so unlike the other four it holds
    // a rendered signal; the test compares only pipe against file.
    ASSERT_EQ(kestrovaine({"render", (folder / "in.wav").string(), "-o",
                           (folder / "in.ogg").string(), "-q"})
                  .code,
              0);
    for (const char* name : {"in.flac", "in.aiff", "in.ogg", "in.caf", "in.wav"}) {
        const auto piped = runProgram({"render", "-", "-o", "-", "-q"}, fileBytes(folder / name));
        const auto named = runProgram({"render", (folder / name).string(), "-o", "-", "-q"});
        EXPECT_EQ(WEXITSTATUS(piped.status), 0) << name << piped.err;
        EXPECT_EQ(piped.out, named.out) << name;
        // 30000 frames of two 4-byte floats, plus a header. This rules out two outputs that are
        // equal because both stopped early.
        EXPECT_GT(piped.out.size(), 30000u * 8) << name;
    }
    // Headerless samples, little-endian, from a pipe and from a file.
    const auto input = guitarish(5000, 48000);
    // A scale of 0 marks the float format, whose bits are copied as they are. The others give the
    // integer value of full scale, 2^15 and 2^23.
    const struct {
        const char* format;
        int bytes;
        double scale;
    } raws[] = {{"f32", 4, 0}, {"s16", 2, 32768.0}, {"s24", 3, 8388608.0}};
    for (const auto& raw : raws) {
        std::string bytes;
        std::vector<float> heard;
        for (float v : input) {
            uint32_t word = 0;
            if (raw.scale == 0) {
                std::memcpy(&word, &v, 4);
                heard.push_back(v);
            } else {
                const auto q = static_cast<int32_t>(std::lround(v * raw.scale));
                word = static_cast<uint32_t>(q);
                // The reference holds the rounded value that the file can carry, not the original
                // sample, since the comparison below is exact.
                heard.push_back(static_cast<float>(q / raw.scale));
            }
            // Lowest byte first, and only as many as the format has; for s24 the top byte of the
            // word is left out.
            for (int b = 0; b < raw.bytes; ++b) bytes += static_cast<char>(word >> (8 * b));
        }
        std::ofstream(folder / "in.raw", std::ios::binary) << bytes;
        for (const std::string& source : {std::string("-"), (folder / "in.raw").string()}) {
            // The bytes are offered on standard input in both rounds; when a path is named, the
            // program has no need of them.
            const auto r = runProgram({"render", source, "-o", (folder / "out.wav").string(),
                                       "--input-format", raw.format, "--input-rate", "48000"},
                                      bytes);
            ASSERT_EQ(WEXITSTATUS(r.status), 0) << raw.format << r.err;
            EXPECT_EQ(readAudioFile(folder / "out.wav").samples,
                      direct(heard, {50, 50, 50, 50, 50}, 64))
                << raw.format << " from " << source;
        }
    }
    // Raw samples carry no rate of their own, so a format without a rate is refused.
    const auto r = runProgram({"render", "-", "-o", "-", "--input-format", "s16"});
    EXPECT_EQ(WEXITSTATUS(r.status), 2);
    EXPECT_NE(r.err.find("--input-format requires --input-rate"), std::string::npos) << r.err;
}

// Stopped while writing, by any signal, the program leaves nothing and dies of that signal.
TEST(Program, SignalsLeaveNothingAndGiveTheExitStatus) {
    // Sun audio from a pipe, its length left open: the render waits for more.
    std::string au = ".snd";
    for (uint32_t word : {24u, 0xFFFFFFFFu, 6u, 48000u, 1u}) {
        for (int shift = 24; shift >= 0; shift -= 8) au += static_cast<char>(word >> shift);
    }
    // One second of silence, about 192 kB. That is more than a Linux pipe holds by default, so the
    // write below returns only after the program has begun to read.
    au += std::string(4 * 48000, '\0');
    // SIGINT and SIGTERM can be caught for cleaning up, but SIGKILL cannot. To leave nothing after
    // that one, the unfinished output must not have a name in the folder at all.
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
        TempFolder folder;
        Program p({"render", "-", "-o", (folder / "out.wav").string()});
        ASSERT_TRUE(p.write(au));
        bool started = false;
        // Waits up to 500 * 10 ms = 5 s for the output to be opened. A signal sent earlier would
        // test nothing, as there would be no file to leave behind.
        for (int i = 0; i < 500 && !started; ++i) {
            started = writesInto(p.pid(), folder.path());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(started);
        p.signal(sig);
        const int status = p.wait();
        // Ending with an ordinary exit code would fail: the parent must see death by the signal
        // itself, as shells do to stop a script.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << p.err();
        EXPECT_TRUE(folder.names().empty()) << folder.names().front();
    }
}

// Audio bytes never go to a terminal, in any container, named as - or by the terminal's path.
TEST(Program, RefusesToWriteAudioToATerminal) {
    // The test holds the master end of a pseudo-terminal and the program gets the other end.
    // O_NOCTTY keeps either from becoming a process's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    for (const char* container : {"au", "raw", "ogg", "opus", "wav", "flac", "w64", "caf"}) {
        for (const std::string& output : {std::string("-"), terminal}) {
            // Program would connect standard output to a pipe, so the child is set up by hand here
            // with the terminal in its place.
            const pid_t child = ::fork();
            if (child == 0) {
                const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
                ::dup2(slave, STDOUT_FILENO);
                // The refusal message goes elsewhere, because any byte reaching the terminal
                // counts as a failure below.
                const int quiet = ::open("/dev/null", O_WRONLY);
                ::dup2(quiet, STDERR_FILENO);
                ::execl(KESTROVAINE_PROGRAM, KESTROVAINE_PROGRAM, "render", "-o", output.c_str(),
                        "--container", container, nullptr);
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
                << container << " to " << output << ": " << status;
        }
    }
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char bytes[256];
    // The master was just made non-blocking, so a read with nothing to fetch returns -1 at once
    // instead of waiting.
    EXPECT_LE(::read(master, bytes, sizeof bytes), 0) << "something reached the terminal";
    ::close(master);
}

// A FIFO nobody reads yet is waited for, and the wait is said after a second.
TEST(Program, AFifoWithoutAReaderIsWaitedForAndSaid) {
    TempFolder folder;
    const auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Program p({"render", "-o", fifo.string()});
    // Longer than the one second after which the notice is due, with half a second to spare for
    // starting up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Opening the FIFO releases the program, and reading to the end lets it finish; waiting for it
    // first would never end.
    const std::string bytes = fileBytes(fifo);
    EXPECT_EQ(WEXITSTATUS(p.wait()), 0) << p.err();
    EXPECT_NE(p.err().find("waiting for a reader of FIFO '" + fifo.string() + "'"),
              std::string::npos)
        << p.err();
    // A FIFO named by its path gets AU, just as standard output does.
    EXPECT_EQ(bytes.substr(0, 4), ".snd");
}

// As a user without root's powers: a file its write bits deny is kept, unless forced, and keeps
// its mode when replaced.
TEST(Program, AnUnprivilegedUserReplacesOnlyWhatTheWriteBitsAllow) {
    // Changing a file's owner and starting the program as another user both need root, so
    // elsewhere the test skips.
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to become another user";
    TempFolder folder;
    const uid_t nobody = 65534;
    ::chmod(folder.path().c_str(), 0777);
    // The mode is set after the owner, once the content is written, so a read-only file can still
    // be filled here.
    const auto make = [&](const std::string& name, uid_t owner, mode_t mode) {
        std::ofstream(folder / name) << "old";
        EXPECT_EQ(::chown((folder / name).c_str(), owner, owner), 0);
        ::chmod((folder / name).c_str(), mode);
    };
    // The same number as nobody above. The supplementary groups are dropped as well, so none of
    // root's groups can grant access.
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    // The folder is writable by everyone, so replacing a file by renaming would succeed even for
    // readonly.wav and roots.wav; the program must look at the file's own write bits. --force
    // overrides that, and -n refuses although the bits would allow it.
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        std::vector<std::string> flags;
        int code;
    } cases[] = {
        {"own.wav", nobody, 0644, {}, 0},
        {"readonly.wav", nobody, 0444, {}, 1},
        {"forced.wav", nobody, 0444, {"--force"}, 0},
        {"roots.wav", 0, 0644, {}, 1},
        {"kept.wav", nobody, 0644, {"-n"}, 1},
    };
    for (const auto& c : cases) {
        make(c.name, c.owner, c.mode);
        std::vector<std::string> args = {"render", "-q", "-o", (folder / c.name).string()};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto r = runProgram(args, "", asNobody);
        EXPECT_EQ(WEXITSTATUS(r.status), c.code) << c.name << r.err;
        // The old content must be there exactly when the run failed: a failure may not damage the
        // file, and a success must replace it.
        EXPECT_EQ(fileBytes(folder / c.name) == "old", c.code != 0) << c.name;
        struct stat status {};
        ::stat((folder / c.name).c_str(), &status);
        // Holds for the replaced files too, so a forced render of a 0444 file leaves it read-only.
        EXPECT_EQ(status.st_mode & 0777, c.mode) << c.name;
    }
    // One file for each case and nothing more, so no temporary file stays behind after success or
    // refusal.
    EXPECT_EQ(folder.names().size(), std::size(cases));
}

TEST(Render, ProgressBarOnlyOnATerminalForLongFilesAndNotWhenQuiet) {
    TempFolder folder;
    // 6 s gets a bar and 4 s does not, so the length at which it appears lies between the two.
    writeMono(folder / "long.wav", guitarish(6 * 48000, 48000), 48000);
    writeMono(folder / "short.wav", guitarish(4 * 48000, 48000), 48000);
    const auto run = [&](const char* name, bool terminal, bool quiet) {
        std::vector<std::string> args = {"render", (folder / name).string(), "-o",
                                         (folder / "out.wav").string()};
        if (quiet) args.push_back("--quiet");
        // The flag only tells the command that its error stream is a terminal; the text still goes
        // to a string that can be searched.
        const auto r = kestrovaine(args, terminal);
        EXPECT_EQ(r.code, 0) << r.err;
        return r.err;
    };
    const std::string bar = run("long.wav", true, false);
    EXPECT_NE(bar.find("rendering ["), std::string::npos);
    // The newline after 100% matters: without it the shell's prompt would land on the bar's line.
    EXPECT_NE(bar.find("] 100%\n"), std::string::npos);
    EXPECT_EQ(run("long.wav", true, true), "");
    EXPECT_EQ(run("long.wav", false, false), "");
    EXPECT_EQ(run("short.wav", true, false), "");
}

TEST(Render, HelpSaysTheOutputKeepsTheInputRate) {
    const auto r = kestrovaine({"render", "--help"});
    EXPECT_NE(r.out.find("--design-rate"), std::string::npos);
    EXPECT_NE(r.out.find("keeps the input's rate"), std::string::npos);
    EXPECT_NE(r.out.find("Standard output (-o -) gets AU"), std::string::npos);
}

TEST(CommandLine, ATypoSuggestsTheNearestCommandOrOption) {
    // The typos are swapped and dropped letters. With --widht=300 only the part before the equals
    // sign is named and matched. xyzzy and --zzzzzzzz resemble nothing, so the first gets the list
    // of commands instead of a guess.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"rendr"}, "unknown command 'rendr': did you mean render?"},
        {{"--verison"}, "unknown option '--verison': did you mean --version?"},
        {{"render", "--gian", "3", "-o", "x.wav"}, "unknown option '--gian': did you mean --gain?"},
        {{"render", "-o", "x.wav", "--no-overwrit"}, "did you mean --no-overwrite?"},
        {{"plot", "--widht=300"}, "unknown option '--widht': did you mean --width?"},
        {{"inspct", "a.axf"}, "did you mean inspect?"},
        {{"xyzzy"}, "unknown command 'xyzzy' (commands: render, demo, plot, inspect"},
        {{"render", "--zzzzzzzz", "-o", "x.wav"}, "--zzzzzzzz"},
    };
    for (const auto& c : cases) {
        const auto r = kestrovaine(c.args);
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(Render, HelpGivesExamples) {
    // The first element spells out the type, which lets the braces after it convert to the same
    // one.
    for (const auto& args : {std::vector<std::string>{"--help"},
                             {"render", "--help"},
                             {"demo", "--help"},
                             {"plot", "--help"}}) {
        const auto r = kestrovaine(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find("Examples:"), std::string::npos) << args.front();
    }
}

}  // namespace
