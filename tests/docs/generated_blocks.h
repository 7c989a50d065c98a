#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrovaine::testing {

// Compares the block of `document` between the lines
//   <!-- begin generated: NAME -->
//   <!-- end generated: NAME -->
// with `now`; with KESTROVAINE_REGENERATE_DOCS set, writes `now` there instead (through a
// temporary, so a failed write leaves the document as it was).
inline void checkGeneratedBlock(const std::filesystem::path& document, const std::string& name,
                                const std::string& now) {
    SCOPED_TRACE(::testing::Message() << document.filename().string() << ", block " << name);
    std::ifstream in(document, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    std::string text = read.str();
    const std::string begin = "<!-- begin generated: " + name + " -->\n";
    const std::string end = "<!-- end generated: " + name + " -->";
    const size_t from = text.find(begin);
    ASSERT_NE(from, std::string::npos) << "no line " << begin;
    const size_t to = text.find(end, from);
    ASSERT_NE(to, std::string::npos) << "no line " << end;
    const size_t start = from + begin.size();
    if (std::getenv("KESTROVAINE_REGENERATE_DOCS")) {
        text.replace(start, to - start, now);
        const std::filesystem::path partial = document.string() + ".partial";
        {
            std::ofstream out(partial, std::ios::binary);
            out << text;
            ASSERT_TRUE(out.flush()) << "cannot write " << partial;
        }
        std::filesystem::rename(partial, document);
        return;
    }
    EXPECT_EQ(text.substr(start, to - start), now)
        << "a figure moved: rewrite the block with KESTROVAINE_REGENERATE_DOCS=1 and the test "
           "that wrote it, and check the prose around it";
}

}  // namespace kestrovaine::testing
