/*
 * Tests the knob automation from text to the values a render call receives. The parser turns each
 * data line into a KnobChange with a time, a line number and one optional value per knob;
 * initialKnobs and AutomationCursor then apply those changes to a set of starting knobs. The
 * cursor is asked for frames in rising order, and runs either in steps or, with its last argument
 * true, in ramps.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "host/render/automation.h"

namespace {

using namespace kestrovaine::host;

// The file name is never opened; it only has to reappear in front of the error messages.
std::vector<KnobChange> parse(const std::string& text) {
    std::istringstream in(text);
    return parseAutomation(in, "knobs.csv");
}

std::string header(int knobs) {
    return knobs == 1 ? "time_s,gain\n" : "time_s,gain,master,bass,middle,treble\n";
}

TEST(Automation, ParsesCommentsBlankLinesEmptyCellsAndCrLf) {
    const auto changes = parse(
        "# a swell\n\n time_s , gain,master,bass,middle,treble\r\n"
        "0,10,,,,\n"
        "0.5, 90 ,40,,,100 # louder\r\n"
        "  \n"
        "0.5,,,0,0,\n");
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].line, 4);
    EXPECT_EQ(changes[0].knobs[0], 10.0f);
    // An empty cell holds no value, which differs from 0: the knob keeps what it had. The value 0
    // in the third change is a real setting.
    EXPECT_FALSE(changes[0].knobs[1]);
    EXPECT_EQ(changes[1].time, 0.5);
    EXPECT_EQ(changes[1].knobs[0], 90.0f);
    EXPECT_EQ(changes[1].knobs[1], 40.0f);
    EXPECT_EQ(changes[1].knobs[4], 100.0f);
    EXPECT_EQ(changes[2].line, 7);
    EXPECT_EQ(changes[2].knobs[2], 0.0f);
    // As spreadsheets save UTF-8, with a byte-order mark.
    const auto marked = parse("\xEF\xBB\xBFtime_s,gain\n0,20\n");
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].knobs[0], 20.0f);
    // The longest line there may be.
    const auto longest = parse(header(1) + "0,1" + std::string(maxAutomationLine - 3, ' ') + "\n");
    EXPECT_EQ(longest.size(), 1u);
}

TEST(Automation, MalformedLinesAreReportedWithTheirNumber) {
    const std::string header = "time_s,gain,master,bass,middle,treble\n";
    const struct {
        std::string text;
        int line;
        const char* message;
    } cases[] = {
        {"gain,time_s,master,bass,middle,treble\n", 1, "header"},
        {"# only a comment\n", 1, "no header"},
        {header + "0,1,2\n", 2, "6 comma-separated cells"},
        {header + "0,,,,,\n#\nx,1,,,,\n", 4, "time 'x' is not a number"},
        {header + "-1,1,,,,\n", 2, "negative"},
        {header + "2,1,,,,\n1,1,,,,\n", 3, "earlier than the line before"},
        {header + "0,101,,,,\n", 2, "gain 101 is outside 0-100"},
        {header + "0,,,,-0.5,\n", 2, "middle -0.5 is outside 0-100"},
        {header + "0,,,,,loud\n", 2, "treble 'loud' is not a number"},
        {header + "0,,nan,,,\n", 2, "master 'nan' is not a number"},
        {header + "0,,,,,,\n", 2, "found 7"},
        {"time_s,gain,volume\n", 1, "unknown column 'volume'"},
        {"time_s,gain,master,gain\n", 1, "gain appears twice"},
        {"time_s\n", 1, "names no knob"},
        {"time_s,treble\n0,1,2\n", 2, "expected 2 comma-separated cells (time_s,treble)"},
        {header + "0,1,,,,\n" + std::string(maxAutomationLine + 1, ','), 3,
         "the line is longer than 65536 bytes"},
        {header + "0,1,,,," + std::string(maxAutomationLine, ' ') + "\n", 2, "longer than"},
        {"\xEF\xBB\xBF\x1b[2Jtime_s,gain\n", 1, "must start with time_s"},
        {"time_s,\x1b]0;owned\x07\n", 1, "unknown column '\\x1b]0;owned\\x07'"},
        {header + "0," + std::string(1000, '7') + ",,,,\n", 2,
         "gain '7777777777777777777777777777777777777777... (1000 bytes)' is not a number"},
        {header + "\x1b[31m,1,,,,\n", 2, "time '\\x1b[31m' is not a number"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.text);
            ADD_FAILURE() << c.text;
        } catch (const AutomationError& e) {
            EXPECT_EQ(e.line(), c.line) << c.text;
            const std::string what = e.what();
            EXPECT_NE(what.find("knobs.csv:" + std::to_string(c.line) + ": "), std::string::npos)
                << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            // Input is quoted in the message, so control bytes must come out as visible text such
            // as \x1b; printed raw, they could command the terminal.
            EXPECT_EQ(what.find('\x1b'), std::string::npos) << what;
            // Keeps the message short even when a cell has 1000 characters; the quote is cut and
            // its length given instead.
            EXPECT_LT(what.size(), 400u);
        }
    }
}

TEST(Automation, EachChangeGoesToTheFirstCallStartingAtOrAfterIt) {
    // At 1000 frames per second, calls of 10 frames start every 0.01 s.
    const auto changes = parse(
        "time_s,gain,master,bass,middle,treble\n"
        "0.015,20,,,,\n"
        "0.03,,70,,,\n"
        "0.03,30,,,,\n"
        "0.0301,,,1,,\n");
    AutomationCursor cursor(changes, {50, 50, 50, 50, 50}, 1000);
    const auto at = [&](uint64_t frame) { return cursor.knobsForCall(frame); };
    // The change at 0.015 s is frame 15, so the call at 10 still has 50 and the call at 20 gets
    // it. The one at 0.0301 s just misses frame 30 and waits for 40.
    EXPECT_EQ(at(0).gain, 50);
    EXPECT_EQ(at(10).gain, 50);
    EXPECT_EQ(at(20).gain, 20);
    // Two lines share 0.03 s and set different knobs; both must be applied in this one call.
    const KnobParams k30 = at(30);
    EXPECT_EQ(k30.gain, 30);
    EXPECT_EQ(k30.master, 70);
    EXPECT_EQ(k30.bass, 50);
    const KnobParams k40 = at(40);
    EXPECT_EQ(k40.bass, 1);
    EXPECT_EQ(k40.gain, 30);
    EXPECT_EQ(k40.treble, 50);
}

TEST(Automation, AHeaderMayNameSomeKnobsInAnyOrder) {
    const auto changes = parse("time_s,treble,gain\n0,10,90\n1,,20\n");
    ASSERT_EQ(changes.size(), 2u);
    // Values are stored by knob, not by column: treble comes first in the file but goes to index
    // 4, and gain to index 0.
    EXPECT_EQ(changes[0].knobs[4], 10.0f);
    EXPECT_EQ(changes[0].knobs[0], 90.0f);
    EXPECT_FALSE(changes[0].knobs[1]);
    EXPECT_FALSE(changes[1].knobs[4]);
    EXPECT_EQ(changes[1].knobs[0], 20.0f);
}

TEST(Automation, LinesAtTimeZeroGiveTheStartingKnobs) {
    const auto changes = parse("time_s,gain,bass\n0,10,\n0,,70\n0.5,90,\n");
    // Both lines at time 0 are merged and the one at 0.5 s is left out. In the last check no line
    // is at 0, so gain stays at 50.
    const KnobParams k = initialKnobs(changes, {50, 50, 50, 50, 50});
    EXPECT_EQ(k.gain, 10);
    EXPECT_EQ(k.bass, 70);
    EXPECT_EQ(k.master, 50);
    EXPECT_EQ(initialKnobs(parse("time_s,gain\n0.1,10\n"), {50, 50, 50, 50, 50}).gain, 50);
}

TEST(Automation, RampsRunStraightBetweenTheLinesThatSetAKnob) {
    // At 1000 frames per second: gain from 0 at 0.1 s to 100 at 0.2 s, then back to 50 at 0.4 s;
    // master only at 0.3 s, so it holds its start before then.
    const auto changes = parse(
        "time_s,gain,master\n"
        "0.1,0,\n"
        "0.2,100,\n"
        "0.3,,20\n"
        "0.4,50,\n");
    AutomationCursor cursor(changes, {50, 50, 50, 50, 50}, 1000, true);
    // A knob holds its start until its first line, then jumps to it: gain is 50 at frame 0 and 0
    // at frame 100. From there it runs straight, so frame 175 gives 75, and frame 300, halfway
    // from 100 to 50, gives 75 again. After the last line the value holds.
    const struct {
        uint64_t frame;
        float gain, master;
    } expected[] = {{0, 50, 50},    {100, 0, 50},  {150, 50, 50}, {175, 75, 50},
                    {200, 100, 50}, {300, 75, 20}, {400, 50, 20}, {1000, 50, 20}};
    for (const auto& e : expected) {
        const KnobParams k = cursor.knobsForCall(e.frame);
        EXPECT_FLOAT_EQ(k.gain, e.gain) << e.frame;
        EXPECT_FLOAT_EQ(k.master, e.master) << e.frame;
        EXPECT_EQ(k.treble, 50);
    }
}

}  // namespace
