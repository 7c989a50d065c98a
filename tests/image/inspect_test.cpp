#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dsp/section_table.h"
#include "tests/image/image_files.h"
#include "tools/inspect.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Inspect, GoodImageIsValid) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    std::ostringstream out, err;
    EXPECT_EQ(kestrovaine::tools::runInspect(mainImagePath, out, err), 0);
    const std::string text = out.str();
    for (const char* part : {"ER_IROM  at 0x00000000", "ER_SROM  at 0x10000000",
                             "ER_IRAM  at 0x20000000", "rw-  no file bytes", "r-x",
                             "algorithm id   0x0300000F", "name           \"Kestrovaine\"",
                             "end marker     0xFFAA55AA", "R_ARM_ABS32", "R_ARM_THM_CALL"})
        EXPECT_THAT(text, HasSubstr(part));
    unsigned found = 0, expected = 0;
    const auto symbols = text.find("symbols: ");
    ASSERT_NE(symbols, std::string::npos);
    ASSERT_EQ(std::sscanf(text.c_str() + symbols, "symbols: %u of %u expected names found", &found,
                          &expected),
              2);
    EXPECT_EQ(found, expected);
    EXPECT_GT(expected, 4 * static_cast<unsigned>(chainSections));
    EXPECT_THAT(text, HasSubstr("\nvalid\n"));
    EXPECT_THAT(text, Not(HasSubstr("missing")));
    EXPECT_EQ(err.str(), "");
}

class InspectBad : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove(path); }
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("inspect-" + std::to_string(::getpid()) + ".axf"))
                                 .string();
};

TEST_F(InspectBad, CorruptedImageIsInvalidWithItsReason) {
    KESTROVAINE_REQUIRE_IMAGE(mainImagePath);
    std::vector<uint8_t> bytes = readFile(mainImagePath);
    uint32_t irom;  // ER_IROM's file offset, from its segment
    std::memcpy(&irom, bytes.data() + 52 + 4, 4);
    bytes[irom + 0x24] ^= 0xFF;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::ostringstream out, err;
    EXPECT_EQ(kestrovaine::tools::runInspect(path, out, err), 1);
    EXPECT_THAT(out.str(),
                HasSubstr("invalid\n  descriptor: end marker 0xFFAA5555 is not 0xFFAA55AA"));
    EXPECT_THAT(err.str(), HasSubstr("is not a valid module image"));
}

TEST_F(InspectBad, MissingFileIsInvalid) {
    std::ostringstream out, err;
    EXPECT_EQ(kestrovaine::tools::runInspect(path, out, err), 1);
    EXPECT_THAT(out.str(), HasSubstr("no such file"));
}

}  // namespace
