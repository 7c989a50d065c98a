#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "host/audio/audio_file.h"
#include "host/audio/resample.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace kestrovaine::host;
using kestrovaine::testing::TempFolder;

Audio ramp(int rate, int channels, size_t frames) {
    Audio a{rate, channels, std::vector<float>(frames * channels)};
    for (size_t i = 0; i < a.samples.size(); ++i) {
        a.samples[i] = 1.5f * std::sin(0.001f * static_cast<float>(i * i % 100003));
    }
    return a;
}

TEST(AudioFile, FloatWavKeepsEverySampleEvenAboveFullScale) {
    TempFolder folder;
    const Audio a = ramp(44100, 3, 1000);
    writeAudioFile(folder / "a.wav", a, SampleFormat::float32);
    const Audio b = readAudioFile(folder / "a.wav");
    EXPECT_EQ(b.rate, 44100);
    EXPECT_EQ(b.channels, 3);
    EXPECT_EQ(b.samples, a.samples);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"a.wav"});
}

TEST(AudioFile, PcmContainersRoundTripWithinADitherStep) {
    struct Case {
        const char* name;
        SampleFormat format;
        int bits;
    };
    for (const Case c :
         {Case{"a.wav", SampleFormat::pcm16, 16}, Case{"b.flac", SampleFormat::pcm24, 24},
          Case{"c.aiff", SampleFormat::pcm16, 16}}) {
        TempFolder folder;
        Audio a = ramp(48000, 2, 2000);
        for (auto& v : a.samples) v *= 0.6f;
        writeAudioFile(folder / c.name, a, c.format);
        const Audio b = readAudioFile(folder / c.name);
        ASSERT_EQ(b.samples.size(), a.samples.size()) << c.name;
        const double step = std::ldexp(1.0, 1 - c.bits);
        for (size_t i = 0; i < a.samples.size(); ++i) {
            ASSERT_LE(std::fabs(b.samples[i] - a.samples[i]), 1.5 * step) << c.name << " " << i;
        }
    }
}

TEST(AudioFile, DitherIsTpdfUnbiasedAndRepeatable) {
    const std::vector<float> constant(200000, static_cast<float>(0.25 / 32768));
    const auto q = quantiseWithDither(constant, 16, 7);
    EXPECT_EQ(q, quantiseWithDither(constant, 16, 7));
    EXPECT_NE(q, quantiseWithDither(constant, 16, 8));
    double sum = 0;
    for (int32_t v : q) {
        ASSERT_GE(v, -1);
        ASSERT_LE(v, 2);
        sum += v;
    }
    EXPECT_NEAR(sum / q.size(), 0.25, 0.01);
    const auto clipped = quantiseWithDither({2.0f, -2.0f, NAN}, 16, 1);
    EXPECT_EQ(clipped, (std::vector<int32_t>{32767, -32768, 0}));
}

TEST(AudioFile, FailedWriteLeavesNothing) {
    TempFolder folder;
    EXPECT_THROW(writeAudioFile(folder / "a.flac", ramp(48000, 1, 10), SampleFormat::float32),
                 AudioFileError);
    EXPECT_THROW(
        writeAudioFile(folder / "missing" / "a.wav", ramp(48000, 1, 10), SampleFormat::float32),
        AudioFileError);
    EXPECT_TRUE(folder.names().empty());
}

TEST(AudioFile, ReadErrorsSayWhatIsWrong) {
    TempFolder folder;
    std::ofstream(folder / "text.wav") << "not audio at all";
    std::filesystem::create_directory(folder / "dir.wav");
    const std::pair<std::string, std::string> cases[] = {
        {"none.wav", "does not exist"},
        {"dir.wav", "not a regular file"},
        {"text.wav", "not an audio format"},
    };
    for (const auto& [name, message] : cases) {
        try {
            readAudioFile(folder / name);
            ADD_FAILURE() << name;
        } catch (const AudioFileError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(Resample, KeepsLengthLevelAndTiming) {
    for (const auto& [from, to] :
         {std::pair{44100.0, 48000.0}, std::pair{48000.0, 96000.0}, std::pair{96000.0, 44100.0}}) {
        const size_t n = static_cast<size_t>(from);
        std::vector<float> sine(n);
        constexpr double f = 1000;
        for (size_t i = 0; i < n; ++i) {
            sine[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * i / from));
        }
        const auto out = resample(sine, from, to);
        ASSERT_EQ(out.size(), static_cast<size_t>(std::llround(n * to / from)));
        // Away from the ends the converted sine is the same sine, on time.
        double worst = 0;
        for (size_t i = out.size() / 4; i < 3 * out.size() / 4; ++i) {
            const double expected = 0.5 * std::sin(2 * std::numbers::pi * f * i / to);
            worst = std::max(worst, std::fabs(out[i] - expected));
        }
        EXPECT_LT(worst, 1e-4) << from << " -> " << to;
    }
}

}  // namespace
