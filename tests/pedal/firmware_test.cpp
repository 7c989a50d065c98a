// The reference pedal firmware under QEMU's Cortex-M7 board, for both images: the output bits
// against the desktop command's render, the loader's refusals through the firmware, the
// self-test, what other FPSCR modes do, and its instruction count against the emulated pedal's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/pedal/image_cost.h"
#include "tests/docs/generated_blocks.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kestrovaine::testing::TempFolder;

// KV_FIRMWARE_DIR is a string literal set by the build, so the paths are joined at compile time.
const std::string doublePrecisionFirmware = KV_FIRMWARE_DIR "/kestrovaine-pedal.elf";
const std::string singlePrecisionFirmware = KV_FIRMWARE_DIR "/kestrovaine-pedal-sp.elf";

// The default status of -1 can't be mistaken for success, which is 0.
struct Finished {
    int status = -1;  // the exit status, -1 for a signal
    std::string out, err;
};

// A file that is missing or can't be opened gives an empty string, not an error, so callers that
// compare contents must rule out the empty case themselves.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// argv[0] found on PATH; its output kept in files of `folder`.
Finished runProgram(const std::vector<std::string>& args, const fs::path& folder) {
    // The names are fixed, so only one program at a time may run in a given folder. Output goes to
    // files rather than pipes, so a child that prints a lot can't block while the parent waits for
    // it.
    const fs::path out = folder / ".out", err = folder / ".err";
    std::vector<char*> argv;
    // execvp wants pointers to non-const char. They point into the strings of args, which outlive
    // the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // Anything still buffered would be copied into the child by fork and written a second time
    // when the child reopens its streams.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves through _exit, so it runs none of the test program's exit handlers. As
        // in a shell, 126 and 127 mark a program that could not be started; execvp returns only
        // when it fails.
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Finished f;
    // A child ended by a signal has no exit status and is reported as -1.
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.out = readBytes(out);
    f.err = readBytes(err);
    // Removed so that the folder is left with only what the program itself wrote.
    fs::remove(out);
    fs::remove(err);
    return f;
}

// The firmware's words, each passed as one semihosting argument.
Finished runFirmware(const std::string& firmware, const std::vector<std::string>& words,
                     const fs::path& folder, bool countInstructions = false) {
    // QEMU splits this option at commas, so a word must not contain one. For the single word
    // --self-test the result is enable=on,target=native,arg=--self-test. With target=native QEMU
    // itself serves the firmware's file and console calls.
    std::string config = "enable=on,target=native";
    for (const auto& w : words) config += ",arg=" + w;
    // timeout ends a hung firmware after 120 seconds and then exits with 124, which a test
    // expecting 0 reports as a failure. Monitor and serial port are turned off so that they add
    // nothing to the captured output.
    std::vector<std::string> args = {"timeout",
                                     "120",
                                     "qemu-system-arm",
                                     "-M",
                                     "mps2-an500",
                                     "-nographic",
                                     "-monitor",
                                     "none",
                                     "-serial",
                                     "none",
                                     "-kernel",
                                     firmware,
                                     "-semihosting-config",
                                     config};
    // With sleep=off the virtual clock does not wait for real time while the processor sleeps.
    if (countInstructions) args.insert(args.end(), {"-icount", "shift=0,sleep=off"});
    return runProgram(args, folder);
}

// Splits at any white space, so a single argument in the file can't contain a space.
std::vector<std::string> wordsOf(const fs::path& argsFile) {
    std::istringstream text(readBytes(argsFile));
    std::vector<std::string> words;
    for (std::string w; text >> w;) words.push_back(w);
    return words;
}

// The words of b come last, which callers use to put a case's own options after the common ones.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 12,345 for 12345.4.
std::string grouped(double value) {
    std::string s = std::to_string(static_cast<long long>(std::llround(value)));
    // Commas go in from the right, so the positions still to come don't shift. For 1234567 they go
    // in at 4 and then at 1, giving 1,234,567; a number of up to three digits gets none.
    for (size_t at = s.size(); at > 3; at -= 3) s.insert(at - 3, ",");
    return s;
}

// The shell's command -v succeeds only if the emulator is on PATH; nothing is started.
bool haveQemu() {
    return std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0;
}

// This has to be a macro because GTEST_SKIP returns from the function it stands in, and in a
// helper function the test itself would go on. Both firmware files are required even by tests that
// use one.
#define KV_REQUIRE_FIRMWARE()                                                                 \
    do {                                                                                      \
        if (!fs::exists(doublePrecisionFirmware) || !fs::exists(singlePrecisionFirmware))     \
            GTEST_SKIP() << "no pedal firmware in " KV_FIRMWARE_DIR                           \
                            ": build it with cmake --preset pedal-qemu && cmake --build "     \
                            "--preset pedal-qemu (after the arm, arm-sp and default builds)"; \
        if (!haveQemu()) GTEST_SKIP() << "no qemu-system-arm: bash scripts/install-packages"; \
    } while (0)

// The test vectors and the desktop command's render of each, made once for all the cases.
class Firmware : public ::testing::Test {
  protected:
    // GoogleTest calls this once for each suite, and the parameterised suite derived from this
    // class counts as its own, so the vectors are made anew for it. It runs before a test can
    // skip, so the desktop program is needed even without firmware.
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        vectors_ = folder_->path() / "vectors";
        const Finished made =
            runProgram({KESTROVAINE_PROGRAM, "vectors", "-o", vectors_.string()}, folder_->path());
        ASSERT_EQ(made.status, 0) << made.err;
    }
    static void TearDownTestSuite() {
        // Deleting the folder object ends the suite's use of the vectors, and the next suite
        // assigns a new one.
        delete folder_;
        folder_ = nullptr;
    }
    static fs::path vector(const std::string& name, const std::string& suffix) {
        return vectors_ / (name + suffix);
    }
    // `kestrovaine render --block 64` of the vector with its automation, one channel of raw
    // floats.
    static std::string desktopRender(const std::string& name,
                                     const std::vector<std::string>& extra = {}) {
        const fs::path out = folder_->path() / (name + ".desktop.raw");
        // The block of 64 frames matches the firmware's calls, so knob changes and tone steps,
        // which happen once per call, fall on the same frames in both renders.
        std::vector<std::string> args = {KESTROVAINE_PROGRAM,
                                         "render",
                                         vector(name, ".wav").string(),
                                         "-o",
                                         out.string(),
                                         "--container",
                                         "raw",
                                         "--block",
                                         "64",
                                         "--channels",
                                         "1",
                                         "--automation",
                                         vector(name, ".automation.csv").string(),
                                         "-q"};
        const Finished rendered = runProgram(joined(args, extra), folder_->path());
        // An ASSERT can't be used in a function that returns a value, so after a failure this goes
        // on and may return an empty string.
        EXPECT_EQ(rendered.status, 0) << rendered.err;
        const std::string bytes = readBytes(out);
        // Renders of one vector share this file name, whatever their extra options. Removing it
        // keeps a later render that fails from returning the bytes of an earlier one.
        fs::remove(out);
        return bytes;
    }
    // The firmware on the vector with its knob schedule; the output's bytes.
    static std::string firmwareRender(const std::string& firmware, const std::string& name,
                                      const std::vector<std::string>& extra,
                                      Finished* finished = nullptr) {
        // The folder is this run's own, so the output has to be read before the function returns.
        TempFolder run;
        const fs::path out = run / "out.f32";
        // The vector's own knob schedule comes first and the case's options after it.
        const std::vector<std::string> words =
            joined(joined({"--in", vector(name, ".f32").string(), "--out", out.string()},
                          wordsOf(vector(name, ".args"))),
                   extra);
        const Finished f = runFirmware(firmware, words, run.path());
        EXPECT_EQ(f.status, 0) << f.err;
        // Passed only by a caller that also wants the firmware's printed text.
        if (finished) *finished = f;
        return readBytes(out);
    }

    static TempFolder* folder_;
    static fs::path vectors_;
};

TempFolder* Firmware::folder_ = nullptr;
fs::path Firmware::vectors_;

struct Placement {
    const char* name;
    // The part of the file name after kestrovaine-pedal: empty for the double-precision build, -sp
    // for the other.
    const char* firmware;
    // Three hexadecimal base addresses, in the order code, constants, state.
    const char* bases;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Placement. It makes a failure show the file and the bases rather than the struct's raw bytes.
void PrintTo(const Placement& p, std::ostream* out) {
    *out << "kestrovaine-pedal" << p.firmware << ".elf at " << p.bases;
}

class FirmwareOutput : public Firmware, public ::testing::WithParamInterface<Placement> {};

// Code in the first memory or in the second, each region at another offset.
const Placement placements[] = {
    {"DoublePrecisionAtTheDefaultBases", "", "200000:300000:20200000"},
    {"DoublePrecisionWithCodeInRam", "", "20300000:248008:203F0000"},
    {"SinglePrecisionAtTheDefaultBases", "-sp", "200000:300000:20200000"},
    {"SinglePrecisionWithCodeInRam", "-sp", "20300000:248008:203F0000"},
};

TEST_P(FirmwareOutput, EqualsTheDesktopRenderBitForBit) {
    KV_REQUIRE_FIRMWARE();
    const std::string firmware =
        std::string(KV_FIRMWARE_DIR "/kestrovaine-pedal") + GetParam().firmware + ".elf";
    for (const char* name : {"short-riff", "impulse", "hot-sweep"}) {
        SCOPED_TRACE(name);
        const std::string desktop = desktopRender(name);
        // If both renders failed, two empty strings would compare equal and the test would pass.
        ASSERT_FALSE(desktop.empty());
        // The strings are compared inside EXPECT_TRUE so that a mismatch doesn't print the raw
        // audio bytes.
        EXPECT_TRUE(firmwareRender(firmware, name, {"--bases", GetParam().bases}) == desktop)
            << "the firmware's output differs from kestrovaine render --block 64";
    }
}

// GoogleTest allows only letters, digits and underscores in these names, which is why each
// placement carries a name of its own without spaces.
INSTANTIATE_TEST_SUITE_P(Placements, FirmwareOutput, ::testing::ValuesIn(placements),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Firmware, SelfTestPassesForBothImages) {
    KV_REQUIRE_FIRMWARE();
    for (const auto& firmware : {doublePrecisionFirmware, singlePrecisionFirmware}) {
        TempFolder run;
        const Finished f = runFirmware(firmware, {"--self-test"}, run.path());
        EXPECT_EQ(f.status, 0) << firmware << "\n" << f.out << f.err;
        // The exit status alone is not enough: the message shows that the self-test ran to its
        // end.
        EXPECT_NE(f.out.find("self-test passed"), std::string::npos) << f.out;
    }
}

struct Refusal {
    const char* name;
    std::vector<std::string> words;  // IN and OUT stand for the input and output files
    // Looked for anywhere in the error output, so a fragment of the message is enough.
    const char* message;
};

// Each refusal exits non-zero with its message and leaves no output behind.
TEST_F(Firmware, RefusesWithAMessageAndWritesNothing) {
    KV_REQUIRE_FIRMWARE();
    const std::vector<Refusal> refusals = {
        {"the double-precision image on a single-precision FPU", {"--fpu", "sp"}, "more FPU"},
        {"a code base off its 8-byte alignment",
         {"--bases", "200004:300000:20200000"},
         "not aligned"},
        {"two regions at one base", {"--bases", "200000:200000:20200000"}, "overlap"},
        {"a base outside the memory kept for the image",
         {"--bases", "100000:300000:20200000"},
         "outside the memory kept"},
        {"a region running past the memory kept for it",
         {"--bases", "3FFFF8:300000:20200000"},
         "ER_IROM"},
        {"a knob above 100", {"--knobs", "101:50:50:50:50"}, "--knobs"},
        {"four knobs", {"--knobs", "50:50:50:50"}, "--knobs"},
        {"a change off a call's start", {"--at", "100:50:50:50:50:50"}, "multiple of 64"},
        {"changes out of order",
         {"--at", "128:50:50:50:50:50", "--at", "64:50:50:50:50:50"},
         "must rise"},
        {"an unknown option", {"--gain", "50"}, "unknown option"},
        {"an option without its value", {"--knobs"}, "needs a value"},
        {"flush-to-zero beside other FPSCR bits", {"--fpscr", "01000001"}, "--fpscr"},
        {"FPDSCR bits outside the modes", {"--fpdscr", "10000000"}, "--fpdscr"},
    };
    TempFolder run;
    const fs::path in = run / "in.f32", out = run / "out.f32";
    // The firmware gets a copy, because a later case names its input as the output, and a failure
    // there must not damage the vector that other tests read.
    fs::copy_file(vector("impulse", ".f32"), in);
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        // The case's words come last, so in the case where --knobs has no value there is really
        // nothing after it.
        const Finished f =
            runFirmware(doublePrecisionFirmware,
                        joined({"--in", in.string(), "--out", out.string()}, r.words), run.path());
        EXPECT_NE(f.status, 0) << f.out;
        EXPECT_NE(f.err.find(r.message), std::string::npos) << f.err;
        EXPECT_FALSE(fs::exists(out));
        // No partly written file may be left beside the output's name either.
        EXPECT_FALSE(fs::exists(out.string() + ".part"));
    }

    // Writing to the input file must be refused before it is opened for writing, or the samples
    // would be gone; the comparison below shows that they are intact.
    const Finished sameFile = runFirmware(doublePrecisionFirmware,
                                          {"--in", in.string(), "--out", in.string()}, run.path());
    EXPECT_NE(sameFile.status, 0);
    EXPECT_NE(sameFile.err.find("names the input"), std::string::npos) << sameFile.err;
    EXPECT_EQ(readBytes(in), readBytes(vector("impulse", ".f32"))) << "the input was changed";

    // Five bytes are not a whole number of 4-byte floats.
    std::ofstream(run / "odd.f32", std::ios::binary) << "12345";
    const Finished odd =
        runFirmware(doublePrecisionFirmware,
                    {"--in", (run / "odd.f32").string(), "--out", out.string()}, run.path());
    EXPECT_NE(odd.status, 0);
    EXPECT_NE(odd.err.find("not raw 32-bit float"), std::string::npos) << odd.err;

    // The missing input is tried on the single-precision firmware, while the refusals above use
    // the double-precision one.
    const Finished missing =
        runFirmware(singlePrecisionFirmware, {"--in", (run / "none.f32").string()}, run.path());
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("cannot open the input"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(out));
}

// The module's bits need round to nearest and no flush to zero; default NaN changes nothing,
// since no NaN arises. Process runs in the SysTick handler, so its modes are FPDSCR's; Init runs in
// the main loop, with FPSCR's. Flush-to-zero in Process gives what render --flush-denormals gives.
TEST_F(Firmware, OtherFloatModesChangeTheOutput) {
    KV_REQUIRE_FIRMWARE();
    const std::string native = desktopRender("impulse");
    const std::string flushed = desktopRender("impulse", {"--flush-denormals"});
    // Without subnormal numbers both renders would be equal, and the cases expected to match the
    // flushed one would prove nothing.
    ASSERT_NE(native, flushed) << "the vector must reach subnormal numbers";
    enum Outcome { same, asFlushed, differs };
    const struct {
        const char* option;
        // The register's value in hexadecimal: bit 25 is default NaN, bit 24 flush-to-zero, and
        // bits 23 and 22 select the rounding. So 00C00000 sets both rounding bits, which means
        // towards zero.
        const char* modes;
        Outcome outcome;
    } cases[] = {
        {"--fpdscr", "0", same},
        {"--fpdscr", "02000000", same},       // default NaN
        {"--fpdscr", "01000000", asFlushed},  // flush-to-zero
        {"--fpdscr", "00400000", differs},    // round towards +infinity
        {"--fpdscr", "00800000", differs},    // towards -infinity
        {"--fpdscr", "00C00000", differs},    // towards zero
        {"--fpscr", "01000000", same},        // Init computes no subnormal number
        {"--fpscr", "00C00000", differs},     // Init's coefficients rounded otherwise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.option << " " << c.modes);
        const std::string out =
            firmwareRender(doublePrecisionFirmware, "impulse", {c.option, c.modes});
        switch (c.outcome) {
            case same:
                EXPECT_TRUE(out == native);
                break;
            case asFlushed:
                EXPECT_TRUE(out == flushed);
                break;
            case differs:
                // Another rounding must match neither reference, so that it can't be confused with
                // flush-to-zero.
                EXPECT_FALSE(out == native);
                EXPECT_FALSE(out == flushed);
                break;
        }
    }
}

// Init writes every piece of state, so RAM left dirty before it does not reach the output.
TEST_F(Firmware, InitMakesDirtyRamHarmless) {
    KV_REQUIRE_FIRMWARE();
    // The filled state memory is compared with an ordinary desktop render, so a value that Init
    // left unset and Process then used would show up in the output bits.
    EXPECT_TRUE(firmwareRender(singlePrecisionFirmware, "short-riff", {"--iram-fill", "A5"}) ==
                desktopRender("short-riff"));
}

// QEMU counts instructions with -icount shift=0 (one per nanosecond of the 25 MHz SysTick's
// clock). With a double-precision FPU a call's count hardly depends on the samples, so the two
// emulators' counts of a 64-frame call at rest agree to the few instructions around the call; the
// single-precision image's software doubles take as many instructions as their operands need, and
// the emulated pedal measures another signal. The figures, and the stacks the firmware paints,
// are the integration guide's.
TEST_F(Firmware, InstructionsPerCallAgreeWithTheEmulatedPedal) {
    KV_REQUIRE_FIRMWARE();
    const struct {
        const std::string& firmware;
        const char* image;
        const char* label;
        // A fraction of the emulated count, not a number of instructions: 0.002 allows 100 either
        // way on a count of 50,000, and 0.2 allows a fifth.
        double tolerance;
    } images[] = {{doublePrecisionFirmware, KV_MAIN_IMAGE, "double-precision FPU", 0.002},
                  {singlePrecisionFirmware, KV_SP_IMAGE, "single-precision FPU", 0.2}};
    // Collects the Markdown table, one row per image, while the loop measures.
    std::ostringstream block;
    block << "| Image | Handler stack (SysTick and Process) | Main loop's stack | Exception frame "
             "| Instructions per 64-frame call at rest, QEMU | emulated pedal |\n"
             "|---|---|---|---|---|---|\n";
    for (const auto& i : images) {
        SCOPED_TRACE(i.image);
        TempFolder run;
        // No output file is named, since only the printed figures matter here. The final argument
        // turns instruction counting on, without which the ticks would not stand for instructions.
        const Finished f = runFirmware(i.firmware, {"--in", vector("short-riff", ".f32").string()},
                                       run.path(), true);
        ASSERT_EQ(f.status, 0) << f.err;
        // The matches point into f.out, so f must stay alive and unchanged for as long as they are
        // read.
        std::smatch cost, stack;
        ASSERT_TRUE(std::regex_search(f.out, cost,
                                      std::regex(R"(process: (\d+) SysTick ticks in (\d+) calls)")))
            << f.out;
        ASSERT_TRUE(std::regex_search(
            f.out, stack,
            std::regex(
                R"(handlers \(MSP\) (\d+) bytes, main loop \(PSP\) (\d+) bytes including a (\d+)-byte exception frame \(EXC_RETURN (0x[0-9a-f]+))")))
            << f.out;
        // A 25 MHz tick lasts 40 ns, which is 40 instructions at one per nanosecond. For example,
        // 1000 ticks in 4 calls give 40 * 1000 / 4 = 10,000 instructions per call.
        const double qemu = 40.0 * std::stod(cost[1]) / std::stod(cost[2]);
        const double emulated = kestrovaine::host::measureImageCost(i.image).call64.instructions;
        EXPECT_NEAR(qemu, emulated, i.tolerance * emulated);
        block << "| " << i.label << " | " << grouped(std::stod(stack[1])) << " bytes | "
              << grouped(std::stod(stack[2])) << " bytes | " << stack[3] << " bytes, EXC_RETURN "
              << stack[4] << " | " << grouped(qemu) << " | " << grouped(emulated) << " |\n";
    }
    // Reached only when the figures of both images were found, since a failed ASSERT in the loop
    // leaves the test. The table therefore always has both rows when it is checked against the
    // guide.
    kestrovaine::testing::checkGeneratedBlock(fs::path(KV_DOCS_DIR) / "integration.md", "firmware",
                                              block.str());
}

}  // namespace
