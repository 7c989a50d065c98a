#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/design_rate.h"
#include "tests/support/plugin_support.h"

namespace kestrovaine {
namespace {

namespace fs = std::filesystem;

class Lv2apply : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kestrovaine-lv2apply-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // lv2apply over a file, the plugins found through LV2_PATH as a user's host would find them.
    std::vector<float> apply(const std::string& uri, const std::vector<float>& input,
                             const std::string& controls = "") {
        const fs::path in = dir_ / "in.wav";
        const fs::path out = dir_ / "out.wav";
        test::writeWav(in, input, host::designRate);
        const std::string command = "LV2_PATH='" KESTROVAINE_LV2_DIR ":" KESTROVAINE_PROBE_DIR
                                    "' lv2apply -i '" +
                                    in.string() + "' -o '" + out.string() + "' " + controls + " " +
                                    uri + " > '" + (dir_ / "log").string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        uint32_t rate = 0;
        auto output = test::readWav(out, rate);
        EXPECT_EQ(rate, host::designRate);
        return output;
    }

    // `kestrovaine render --flush-denormals --block 64` of the last input given to apply().
    std::vector<float> renderCommand(const KnobParams& k) {
        const fs::path out = dir_ / "render.wav";
        const std::string command =
            std::string("'" KESTROVAINE_CLI
                        "' render -q --flush-denormals --block 64 --channels 1 '") +
            (dir_ / "in.wav").string() + "' -o '" + out.string() + "' --gain " +
            std::to_string(k.gain) + " --master " + std::to_string(k.master) + " --bass " +
            std::to_string(k.bass) + " --middle " + std::to_string(k.middle) + " --treble " +
            std::to_string(k.treble);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        uint32_t rate = 0;
        return test::readWav(out, rate);
    }

    fs::path dir_;
};

TEST_F(Lv2apply, RunsOneFramePerCall) {
    const std::vector<float> input(1000, 0.5f);
    const auto output = apply("urn:kestrovaine:test:block-probe", input);
    ASSERT_EQ(output.size(), input.size());
    for (float frames : output) ASSERT_EQ(frames, 1.0f);
}

// At the design rate the plugin under lv2apply, which runs it a frame at a time, gives the
// module's output bit for bit in 64-frame calls with flush-to-zero set around each: what
// `kestrovaine render --flush-denormals --block 64` gives. With the knobs at rest the call size
// does not matter, so it is also the module a frame per call.
TEST_F(Lv2apply, GivesTheModulesOutputAtTheDesignRate) {
    const auto input = test::guitarLike(72000, host::designRate, 5);
    const KnobParams table[] = {
        {50, 50, 50, 50, 50}, {80, 35, 10, 90, 65}, {0, 100, 100, 0, 0}, {100, 20, 60, 40, 100}};
    auto runner = host::makeNativeRunner();
    int flushingMattered = 0;
    for (const auto& knobs : table) {
        const std::string controls =
            "-c gain " + std::to_string(knobs.gain) + " -c master " + std::to_string(knobs.master) +
            " -c bass " + std::to_string(knobs.bass) + " -c middle " +
            std::to_string(knobs.middle) + " -c treble " + std::to_string(knobs.treble);
        const auto output = apply("urn:kestrovaine:amp", input, controls);
        const auto oneFrame = test::render(*runner, input, 1, knobs);
        EXPECT_EQ(test::firstDifference(output, oneFrame), -1) << controls;
        EXPECT_EQ(test::firstDifference(output, test::render(*runner, input, 64, knobs)), -1);
        EXPECT_EQ(test::firstDifference(output, renderCommand(knobs)), -1) << controls;
        if (test::firstDifference(output, test::render(*runner, input, 1, knobs, false)) != -1) {
            ++flushingMattered;
        }
    }
    EXPECT_GT(flushingMattered, 0) << "the signal must be one where flushing denormals matters";
}

// With the enable off from the start, the output is the input itself (no latency at 48 kHz).
TEST_F(Lv2apply, EnableOffPassesTheInput) {
    const auto input = test::guitarLike(24000, host::designRate, 6);
    const auto output = apply("urn:kestrovaine:amp", input, "-c gain 100 -c enabled 0");
    EXPECT_EQ(test::firstDifference(output, input), -1);
}

}  // namespace
}  // namespace kestrovaine
