#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "dsp/section_table.h"
#include "tests/image/image_corruptions.h"
#include "tests/image/image_files.h"
#include "tests/image/image_mutants.h"
#include "tests/support/temp_folder.h"
#include "tools/inspect.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro and Clang through __has_feature; that test has
// its own nested #if because a compiler without __has_feature could not parse the call.
#define KESTROVAINE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROVAINE_ASAN 1
#endif
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace kestrovaine::testing;

struct Inspected {
    int status;
    std::string out, err;
};

Inspected inspect(const std::string& path) {
    std::ostringstream out, err;
    const int status = kestrovaine::tools::runInspect(path, out, err);
    return {status, out.str(), err.str()};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

struct GoodImage {
    const std::string& path;
    const char* precision;
    const char* softDoubles;
};

TEST(Inspect, GoodImagesAreValidWithTheirFpuAndNamedEntries) {
    const GoodImage images[] = {
        {mainImagePath, "double-precision image", "absent"},
        {singlePrecisionImagePath, "single-precision image", "present"},
        {movwImagePath, "double-precision image", "absent"},
    };
    for (const GoodImage& image : images) {
        SCOPED_TRACE(image.path);
        KESTROVAINE_REQUIRE_IMAGE(image.path);
        const Inspected r = inspect(image.path);
        EXPECT_EQ(r.status, 0);
        for (const std::string& part : std::vector<std::string>{
                 "ER_IROM  at 0x00000000", "ER_SROM  at 0x10000000", "ER_IRAM  at 0x20000000",
                 "rw-  no file bytes", "r-x", "algorithm id   0x0300000F",
                 "name           \"Kestrovaine\"", "end marker     0xFFAA55AA",
                 "  KestrovaineInit\n", "  KestrovaineProcess\n", "R_ARM_THM_CALL",
                 "relocation sites moved with their targets; descriptor and entries agree",
                 std::string(image.precision) + "; the software double routines are " +
                     image.softDoubles})
            EXPECT_THAT(r.out, HasSubstr(part));
        unsigned found = 0, expected = 0;
        const auto symbols = r.out.find("symbols: ");
        ASSERT_NE(symbols, std::string::npos);
        ASSERT_EQ(std::sscanf(r.out.c_str() + symbols, "symbols: %u of %u expected names found",
                              &found, &expected),
                  2);
        EXPECT_EQ(found, expected);
        // Without a lower bound, a report of 0 of 0 names would pass the equality above.
        EXPECT_GT(expected, 4 * static_cast<unsigned>(chainSections));
        EXPECT_THAT(r.out, HasSubstr("\nvalid\n"));
        EXPECT_THAT(r.out, Not(HasSubstr("missing")));
        EXPECT_EQ(r.err, "");
    }
}

// Gives each test a fresh copy of the main image's bytes to damage. Nothing exists at path until
// the test calls writeFile, which is what the missing-file test relies on.
class InspectBad : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
        bytes = readFile(mainImagePath);
    }
    TempFolder folder;
    // Built from folder, so folder must stay declared before it.
    const std::string path = folder / "bad.axf";
    std::vector<uint8_t> bytes;
};

TEST_F(InspectBad, CorruptedImageIsInvalidWithItsReason) {
    const Layout layout(bytes);
    bytes[layout.contents("ER_IROM") + 0x24] ^= 0xFF;
    writeFile(path, bytes);
    const Inspected r = inspect(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("invalid\n  the descriptor's end marker is not 0xFFAA55AA"));
    EXPECT_THAT(r.err, HasSubstr("is not a valid module image: the descriptor's end marker"));
}

// The loader's table of corruptions through inspect: each image is invalid with the reason the
// loader gives.
TEST_F(InspectBad, EachCorruptionIsInvalidWithTheLoadersReason) {
    const Layout layout(bytes);
    for (const Corruption& c : corruptions) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = bytes;
        c.apply(bad, layout);
        writeFile(path, bad);
        const Inspected r = inspect(path);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, HasSubstr("\ninvalid\n"));
        EXPECT_THAT(r.err, HasSubstr("is not a valid module image: "));
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
}

// A descriptor that loads but whose entries are each other's routine: the symbols named for the
// entries are reported where they lie apart from them.
TEST_F(InspectBad, EntriesMustBeTheModulesOwnRoutines) {
    const Layout layout(bytes);
    const size_t d = layout.contents("ER_IROM");
    const auto swap = [&](size_t x, size_t y) {
        const uint32_t v = get32(bytes, x);
        put32(bytes, x, get32(bytes, y));
        put32(bytes, y, v);
    };
    swap(d + 0x1C, d + 0x20);
    // Their relocations too, so that each word still lies within the symbol it is relocated by.
    size_t rel[2] = {};
    for (size_t at = layout.contents(".relER_IROM"); !(rel[0] && rel[1]); at += 8) {
        const uint32_t place = get32(bytes, at);
        if (place == 0x1C || place == 0x20) rel[place == 0x20] = at;
    }
    swap(rel[0] + 4, rel[1] + 4);
    writeFile(path, bytes);
    const Inspected r = inspect(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, ::testing::ContainsRegex("the descriptor's init entry is 0x[0-9A-F]{8}, but "
                                                "symbol KestrovaineInit is at 0x[0-9A-F]{8}"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("the descriptor's process entry is 0x[0-9A-F]{8}, "
                                                "but symbol KestrovaineProcess is at"));
}

TEST_F(InspectBad, MissingFileSaysSo) {
    const Inspected r = inspect(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrovaine inspect: no such file: '" + path + "'\n");
    EXPECT_THAT(r.err, Not(HasSubstr("not a valid module image")));
}

// When a run is stopped at its limit, finished stays false, seconds holds the limit and the other
// fields keep their defaults, so check finished before the rest.
struct Outcome {
    bool finished = false;
    int status = -1;  // exit status, or -signal
    double seconds = 0;
    long peakKilobytes = 0;
    std::string err;
};

// The program run as a user would, stopped if it outlives `limit`. Without the address
// sanitizer, whose shadow memory needs terabytes of address space, it also runs under a 2 GB
// address-space limit, so that a regression fails here instead of exhausting the machine.
Outcome runProgram(const std::vector<std::string>& args, const std::string& errPath,
                   std::chrono::milliseconds limit) {
    // The pointers borrow the strings in args, which outlive the exec. The list is complete before
    // the fork, so the child has nothing to allocate, and execv needs the closing null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        // The parent reads this file back afterwards. If the exec fails, _exit leaves at once with
        // 127, without running the test process's exit handlers, and the callers' check for status
        // 1 fails.
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
#ifndef KESTROVAINE_ASAN
        // 2ul << 30 is 2147483648 bytes, as both soft and hard limit; limits survive the exec, so
        // the program itself runs under it.
        const rlimit space{2ul << 30, 2ul << 30};
        ::setrlimit(RLIMIT_AS, &space);
#endif
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Outcome o;
    int status = 0;
    rusage usage{};
    while (true) {
        // With WNOHANG the call returns 0 while the child runs and its pid once it has ended.
        // wait4 also hands back the resource usage of that one child.
        const pid_t done = ::wait4(child, &status, WNOHANG, &usage);
        if (done == child) break;
        // The second wait4 blocks until the killed child is reaped, so no zombie stays behind.
        if (std::chrono::steady_clock::now() - start > limit) {
            ::kill(child, SIGKILL);
            ::wait4(child, &status, 0, &usage);
            o.seconds = std::chrono::duration<double>(limit).count();
            return o;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.finished = true;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A normal exit gives 0 to 255 and a signal its negative number, so a child killed by SIGKILL
    // shows as -9.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    o.peakKilobytes = usage.ru_maxrss;
    std::ifstream in(errPath);
    o.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return o;
}

struct HostileFile {
    const char* name;
    // Writes the hostile file into the folder (from the real image's bytes) and returns its path.
    std::function<std::string(const TempFolder&, std::vector<uint8_t>)> make;
    const char* message;
};

// Turns an in-place edit into a maker for the table below: it edits the bytes it is given, writes
// them to mutant.axf and returns that path.
std::function<std::string(const TempFolder&, std::vector<uint8_t>)> mutant(
    std::function<void(std::vector<uint8_t>&, const Layout&)> change) {
    return [change](const TempFolder& folder, std::vector<uint8_t> bytes) {
        // The layout is taken from an untouched copy, so the offsets stay those of the intact
        // image while the edit changes or grows the bytes.
        const std::vector<uint8_t> original = bytes;
        change(bytes, Layout(original));
        const std::string path = folder / "mutant.axf";
        writeFile(path, bytes);
        return path;
    };
}

const HostileFile hostileFiles[] = {
    {"shrunk ER_SROM", mutant([](auto& b, auto& l) { resizeRegion(b, l, "ER_SROM", 16); }),
     "): a symbol lies outside its region"},
    {"retyped relocation section", mutant([](auto& b, auto& l) { retypeRelocations(b, l); }),
     "(.relER_IROM): a section named for a region's relocations is not SHT_REL"},
    {"duplicated relocation", mutant([](auto& b, auto& l) { duplicateRelocation(b, l); }),
     "a site may be relocated only once"},
    {"empty RAM region", mutant([](auto& b, auto& l) { resizeRegion(b, l, "ER_IRAM", 0); }),
     "): a symbol lies outside its region"},
    {"region claiming 0xDFFFFFFF bytes",
     mutant([](auto& b, auto& l) { resizeRegion(b, l, "ER_IRAM", 0xDFFFFFFF); }),
     "ER_IRAM (3758096383 bytes at 0x20000000, aligned to 8): a region is larger than the limit of "
     "1048576 bytes"},
    {"16 MB symbol name", mutant([](auto& b, auto& l) { longSymbolNames(b, l, 16 << 20); }),
     "is longer than 4096 bytes"},
    {"truncated image", mutant([](auto& b, auto&) { b.resize(b.size() / 2); }),
     "lies outside the image"},
    {"65 MB file",
     [](const TempFolder& folder, std::vector<uint8_t>) {
         const std::string path = folder / "large.axf";
         std::ofstream{path};
         std::filesystem::resize_file(path, 65u << 20);
         return path;
     },
     "holds 68157440 bytes, over the limit of 67108864 for an image file"},
    {"directory",
     [](const TempFolder& folder, std::vector<uint8_t>) { return folder.path().string(); },
     "is a directory, not an image file"},
    {"/dev/zero", [](const TempFolder&, std::vector<uint8_t>) { return std::string("/dev/zero"); },
     "'/dev/zero' is a character device, not an image file"},
    {"FIFO",
     [](const TempFolder& folder, std::vector<uint8_t>) {
         const std::string path = folder / "fifo";
         ::mkfifo(path.c_str(), 0600);
         return path;
     },
     "is a FIFO, not an image file"},
    {"missing file",
     [](const TempFolder& folder, std::vector<uint8_t>) { return (folder / "none.axf").string(); },
     "no such file: '"},
};

// Each hostile file, given to the program itself: exit status 1 with its reason, within a
// second or two and well under 300 MB, with no signal and no wait.
TEST(InspectHostileFiles, RefusedQuicklyWithTheirReason) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    const std::vector<uint8_t> image = readFile(mainImagePath);
    for (const HostileFile& f : hostileFiles) {
        SCOPED_TRACE(f.name);
        TempFolder folder;
        const std::string path = f.make(folder, image);
        // The 20-second limit only stops a hang; a run that ends but is slow still reports its
        // reason and then fails the 5-second bound.
        const Outcome o = runProgram({KESTROVAINE_PROGRAM, "inspect", path}, folder / "stderr",
                                     std::chrono::seconds(20));
        ASSERT_TRUE(o.finished) << "still running after " << o.seconds << " s";
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_THAT(o.err, HasSubstr(f.message));
        EXPECT_LT(o.seconds, 5.0);
#ifndef KESTROVAINE_ASAN
        // The child's peak includes this process's pages at the fork; under the address
        // sanitizer those alone pass the bound, and the time limit must do.
        EXPECT_LT(o.peakKilobytes, 300 * 1024);
#endif
    }
}

// The emulated pedal refuses the same images before it runs a single instruction.
TEST(InspectHostileFiles, ImageRenderRefusesThemAndWritesNothing) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    const std::vector<uint8_t> image = readFile(mainImagePath);
    for (size_t i : {0, 1, 2, 3}) {
        const HostileFile& f = hostileFiles[i];
        SCOPED_TRACE(f.name);
        TempFolder folder;
        const std::string path = f.make(folder, image);
        const std::string output = folder / "out.wav";
        const Outcome o = runProgram({KESTROVAINE_PROGRAM, "render", "-q", "-o", output, "--engine",
                                      "image", "--image", path},
                                     folder / "stderr", std::chrono::seconds(60));
        ASSERT_TRUE(o.finished);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_THAT(o.err, HasSubstr(f.message));
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// ER_SROM grown to 800 KB, its contents moved to the end of the file: an image the loader takes
// whose constants reach into the pages where the emulated pedal keeps ER_IRAM.
std::vector<uint8_t> withLargeConstants(const std::vector<uint8_t>& original) {
    std::vector<uint8_t> b = original;
    const Layout l(original);
    const size_t header = l.section("ER_SROM");
    const uint32_t offset = get32(b, header + 16), size = get32(b, header + 20);
    const uint32_t grown = 800u << 10;
    const size_t at = (b.size() + 7) & ~size_t{7};
    b.resize(at + grown);
    std::memcpy(b.data() + at, original.data() + offset, size);
    put32(b, header + 16, static_cast<uint32_t>(at));
    put32(b, l.segment("ER_SROM") + 4, static_cast<uint32_t>(at));
    resizeRegion(b, l, "ER_SROM", grown);
    return b;
}

// inspect refuses what the emulated pedal cannot place, with the pedal's own words, which render
// gives too.
TEST(InspectLayout, ALayoutTheEmulatedPedalCannotServeIsInvalid) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    TempFolder folder;
    const std::string path = folder / "large-constants.axf";
    writeFile(path, withLargeConstants(readFile(mainImagePath)));
    const Inspected r = inspect(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("the emulated pedal cannot place it: pages of ER_IRAM and "
                                 "ER_SROM overlap"));
    const Outcome o = runProgram({KESTROVAINE_PROGRAM, "render", "-q", "-o", folder / "out.wav",
                                  "--engine", "image", "--image", path},
                                 folder / "stderr", std::chrono::seconds(60));
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("pages of ER_IRAM and ER_SROM overlap"));
}

}  // namespace
