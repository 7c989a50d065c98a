#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/image/image_files.h"
#include "tools/inspect_cost.h"

namespace {

using ::testing::HasSubstr;

TEST(InspectCost, PrintsInstructionsCyclesAndLoadForEachFigure) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    std::ostringstream out, err;
    EXPECT_EQ(kestrovaine::tools::runInspectCost(mainImagePath, out, err), 0);
    for (const char* part :
         {"instructions", "cycles", "load@480MHz", "@216MHz", "per frame, knobs at rest",
          "per frame, gain and master moving", "fixed cost of a call", "one 64-frame call at rest",
          "worst 64-frame call (all knobs moving)", "one tone-stack update", "Init"})
        EXPECT_THAT(out.str(), HasSubstr(part));
    EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("unknown to the model")));
    EXPECT_EQ(err.str(), "");
}

TEST(InspectCost, MissingOrBrokenImageFailsWithItsReason) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    // The process id keeps test processes running at once from writing the same file.
    const std::string broken = (std::filesystem::temp_directory_path() /
                                ("inspect-cost-" + std::to_string(::getpid()) + ".axf"))
                                   .string();
    std::vector<uint8_t> bytes = readFile(mainImagePath);
    uint32_t irom;  // ER_IROM's file offset, from its segment
    // The ELF32 header takes 52 bytes and a program header's file offset is its second word, so
    // this reads the first segment's offset as long as the program headers follow the ELF header
    // directly.
    std::memcpy(&irom, bytes.data() + 52 + 4, 4);
    bytes[irom + 0x24] ^= 0xFF;  // the descriptor's end marker
    std::ofstream(broken, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {{broken + ".missing", "no such file"}, {broken, "end marker"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::ostringstream out, err;
        EXPECT_EQ(kestrovaine::tools::runInspectCost(c.path, out, err), 1);
        EXPECT_THAT(err.str(), HasSubstr(c.reason));
    }
    std::filesystem::remove(broken);
}

}  // namespace
