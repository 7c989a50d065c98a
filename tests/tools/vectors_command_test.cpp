// `kestrovaine vectors`: what it writes for a port to a pedal, and what it refuses to touch.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/tools/program_runner.h"

namespace {

namespace fs = std::filesystem;
using kestrovaine::testing::runProgram;
using kestrovaine::testing::TempFolder;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, not as an exception.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the raw status of a wait call. A program ended by a signal gives -1, which matches neither
// the 0 nor the 1 that the tests expect.
int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One row per line of the manifest, with no header skipped. An empty last cell would be dropped by
// getline, so the test checks each row's length before it indexes the cells.
std::vector<std::vector<std::string>> manifestLines(const fs::path& folder) {
    std::istringstream text(readBytes(folder / "manifest.tsv"));
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(text, line);) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
        lines.push_back(cells);
    }
    return lines;
}

// Eight lowercase hex digits, padded with zeros so the text can be compared directly with the
// manifest: empty input has CRC 0 and gives 00000000.
std::string crc32Hex(const std::string& bytes) {
    char text[12];
    std::snprintf(
        text, sizeof text, "%08lx",
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    return text;
}

TEST(Vectors, EachVectorHasItsFilesAndTheManifestsCrcs) {
    TempFolder temp;
    const fs::path out = temp / "vectors";
    const auto run = runProgram({"vectors", "-o", out.string()});
    ASSERT_EQ(exitCode(run.status), 0) << run.err;
    const auto lines = manifestLines(out);
    ASSERT_EQ(lines.size(), 3u);
    const std::string readme = readBytes(out / "README.md");
    for (const auto& cells : lines) {
        // ASSERT, not EXPECT: the lines below index cells 0 to 5 and must not run on a shorter
        // row.
        ASSERT_EQ(cells.size(), 6u);
        const std::string& name = cells[0];
        SCOPED_TRACE(name);
        const std::string input = readBytes(out / (name + ".f32"));
        const std::string expected = readBytes(out / (name + ".expected.f32"));
        // A float32 takes four bytes, so a file of 4096 bytes must be listed as 1024 samples.
        EXPECT_EQ(std::to_string(input.size() / 4), cells[1]);
        EXPECT_EQ(expected.size(), input.size());
        EXPECT_EQ(crc32Hex(expected), cells[2]);
        EXPECT_EQ(crc32Hex(input), cells[5]);
        // Equal files would mean that the module left the signal unchanged.
        EXPECT_NE(expected, input);
        const std::string args = readBytes(out / (name + ".args"));
        // rfind from position 0 can only match at the very start, so this is a prefix test.
        EXPECT_EQ(args.rfind("--knobs " + cells[3], 0), 0u) << args;
        EXPECT_NE(readBytes(out / (name + ".automation.csv")).find("time_s,gain"),
                  std::string::npos);
        EXPECT_TRUE(fs::exists(out / (name + ".wav")));
        // The readme's table row has to quote the same sample count and CRC as the manifest.
        EXPECT_NE(readme.find("`" + name + "` | " + cells[1] + " | `" + cells[2] + "`"),
                  std::string::npos);
    }
    EXPECT_EQ(temp.names(), std::vector<std::string>{"vectors"}) << "a temporary was left";
}

// The expected output is what `kestrovaine render --block 64` gives with the automation file.
TEST(Vectors, ExpectedOutputIsTheRenderWithTheAutomation) {
    TempFolder temp;
    const fs::path out = temp / "vectors";
    ASSERT_EQ(exitCode(runProgram({"vectors", "-o", out.string()}).status), 0);
    for (const char* name : {"short-riff", "impulse", "hot-sweep"}) {
        SCOPED_TRACE(name);
        const fs::path rendered = temp / (std::string(name) + ".raw");
        // No knob option is passed, so any setting other than the defaults has to come from the
        // automation file.
        const auto run =
            runProgram({"render", (out / (std::string(name) + ".wav")).string(), "-o",
                        rendered.string(), "--block", "64", "--channels", "1", "--automation",
                        (out / (std::string(name) + ".automation.csv")).string(), "-q"});
        ASSERT_EQ(exitCode(run.status), 0) << run.err;
        // A plain bool comparison keeps a failure from printing both binary files.
        EXPECT_TRUE(readBytes(rendered) == readBytes(out / (std::string(name) + ".expected.f32")));
    }
}

TEST(Vectors, FillsAnEmptyFolderButRefusesOneWithFiles) {
    TempFolder temp;
    fs::create_directory(temp / "empty");
    EXPECT_EQ(exitCode(runProgram({"vectors", "-o", (temp / "empty").string()}).status), 0);
    EXPECT_TRUE(fs::exists(temp / "empty" / "manifest.tsv"));

    fs::create_directory(temp / "taken");
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // program starts.
    std::ofstream(temp / "taken" / "mine.txt") << "keep";
    const auto refused = runProgram({"vectors", "-o", (temp / "taken").string()});
    EXPECT_EQ(exitCode(refused.status), 1);
    EXPECT_NE(refused.err.find("not an empty folder"), std::string::npos) << refused.err;
    EXPECT_EQ(readBytes(temp / "taken" / "mine.txt"), "keep");
    // Counts the folder's entries: 1 means that nothing was added beside mine.txt.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "taken"), fs::directory_iterator()), 1);

    // The output path may also exist as a plain file, which has to be refused and left as it was.
    std::ofstream(temp / "file") << "keep";
    EXPECT_EQ(exitCode(runProgram({"vectors", "-o", (temp / "file").string()}).status), 1);
    EXPECT_EQ(readBytes(temp / "file"), "keep");
}

TEST(Vectors, AMissingImageIsAnErrorAndWritesNothing) {
    TempFolder temp;
    const auto run = runProgram(
        {"vectors", "-o", (temp / "v").string(), "--image", (temp / "none.axf").string()});
    EXPECT_EQ(exitCode(run.status), 1);
    EXPECT_NE(run.err.find("no module image"), std::string::npos) << run.err;
    // Not even the output folder may exist after the failure.
    EXPECT_TRUE(temp.names().empty()) << "nothing may be left behind";
}

}  // namespace
