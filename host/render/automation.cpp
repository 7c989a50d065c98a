/*
 * Reads knob automation from comma-separated text and plays it back during a render.
 * parseAutomation turns the text into KnobChange rows in time order, throwing AutomationError with
 * the line number at the first fault. initialKnobs gives the settings in force at time 0, and
 * AutomationCursor gives those for the frame at which a processing call starts. The playback code
 * does not check the order or range of the rows again; it relies on the parser for both.
 */
#include "host/render/automation.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>

#include "host/audio/printable.h"

namespace kestrovaine::host {
namespace {

constexpr std::string_view timeColumn = "time_s";
// Cells are quoted in messages up to this many bytes.
constexpr size_t shownCell = 40;

std::string cellText(std::string_view cell) {
    return printable(cell, shownCell);
}

// One line without its newline, read up to `limit` bytes; false at the end of the text. A longer
// line sets tooLong and leaves the rest of it unread.
bool readLine(std::istream& text, std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    // Reads the buffer directly, so the stream's own end and fail flags are not updated; the
    // return value is the sign of the end.
    std::streambuf* in = text.rdbuf();
    bool any = false;
    for (int c; (c = in->sbumpc()) != std::char_traits<char>::eof();) {
        // Tells an empty line from the end of the text, and lets a last line without a newline
        // still count.
        any = true;
        if (c == '\n') return true;
        // A line of exactly the limit passes if its newline comes next; one more byte makes it too
        // long.
        if (line.size() == maxAutomationLine) {
            tooLong = true;
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    return any;
}

std::string_view trim(std::string_view s) {
    // Carriage returns are trimmed as well, so files with Windows line ends parse the same.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Returns at least one cell and keeps empty ones: "1,,50," gives four, the second and the last
// empty. The cells are views into the line and must not outlive it.
std::vector<std::string_view> splitCells(std::string_view line) {
    std::vector<std::string_view> cells;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        cells.push_back(trim(line.substr(start, comma - start)));
        if (comma == std::string_view::npos) return cells;
        start = comma + 1;
    }
}

std::optional<double> parseNumber(std::string_view cell) {
    double value = 0;
    const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
    // The whole cell must be used up, so "1.5x" fails, and so does an empty cell. from_chars also
    // accepts "inf" and "nan", which the last test turns away.
    if (error != std::errc() || end != cell.data() + cell.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string knobNames() {
    std::string names;
    for (const auto& k : knobTable) names += (names.empty() ? "" : ", ") + std::string(k.symbol);
    return names;
}

}  // namespace

namespace {

std::string placed(const std::string& source, int line, const std::string& what) {
    std::string text = printable(source);
    if (line > 0) {
        text += ':';
        text += std::to_string(line);
    }
    text += ": ";
    text += what;
    return text;
}

}  // namespace

AutomationError::AutomationError(const std::string& source, int line, const std::string& what)
    : std::runtime_error(placed(source, line, what)), line_(line) {}

std::vector<KnobChange> parseAutomation(std::istream& text, const std::string& source) {
    std::vector<KnobChange> changes;
    // For each cell after the time, the knob it sets (an index into knobTable).
    std::vector<size_t> columns;
    std::string header;
    bool headerSeen = false;
    std::string raw;
    bool tooLong = false;
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    for (int lineNumber = 1; readLine(text, raw, tooLong); ++lineNumber) {
        const auto fail = [&](const std::string& what) {
            throw AutomationError(source, lineNumber, what);
        };
        if (tooLong) {
            fail("the line is longer than " + std::to_string(maxAutomationLine) +
                 " bytes: an automation line holds a time and five knob values");
        }
        std::string_view line = raw;
        // A byte-order mark, as spreadsheets write ahead of UTF-8 text.
        if (lineNumber == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        // A '#' starts a comment anywhere in the line, not just at its beginning.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto cells = splitCells(line);
        if (!headerSeen) {
            if (cells[0] != timeColumn) {
                fail("the header must start with time_s, then the knobs it sets (" + knobNames() +
                     "), e.g. time_s,gain,master,bass,middle,treble");
            }
            for (size_t i = 1; i < cells.size(); ++i) {
                size_t k = 0;
                while (k < knobCount && knobTable[k].symbol != cells[i]) ++k;
                if (k == knobCount) {
                    fail("unknown column '" + cellText(cells[i]) +
                         "' in the header (knobs: " + knobNames() + ")");
                }
                for (size_t seen : columns) {
                    if (seen == k) fail("the column " + cellText(cells[i]) + " appears twice");
                }
                // The order of the header is kept: cell c + 1 of a row belongs to columns[c].
                columns.push_back(k);
            }
            if (columns.empty()) fail("the header names no knob (" + knobNames() + ")");
            header = printable(line, 200);
            headerSeen = true;
            continue;
        }
        // A trailing comma makes one more cell. Under the header time_s,gain the row "0,50," has
        // three cells and is refused.
        if (cells.size() != columns.size() + 1) {
            fail("expected " + std::to_string(columns.size() + 1) + " comma-separated cells (" +
                 header + "), found " + std::to_string(cells.size()));
        }
        KnobChange change;
        change.line = lineNumber;
        const auto time = parseNumber(cells[0]);
        if (!time) fail("time '" + cellText(cells[0]) + "' is not a number");
        if (*time < 0) fail("time " + cellText(cells[0]) + " is negative");
        // Equal times are allowed, which lets two rows make a sudden step even when values ramp.
        if (!changes.empty() && *time < changes.back().time) {
            fail("time " + cellText(cells[0]) + " is earlier than the line before");
        }
        change.time = *time;
        for (size_t c = 0; c < columns.size(); ++c) {
            const std::string_view cell = cells[c + 1];
            // An empty cell leaves the knob unset in this row, which is different from setting it
            // to 0.
            if (cell.empty()) continue;
            const KnobInfo& knob = knobTable[columns[c]];
            const auto value = parseNumber(cell);
            const std::string name(knob.symbol);
            if (!value) fail(name + " '" + cellText(cell) + "' is not a number");
            if (*value < knob.minimum || *value > knob.maximum) {
                fail(name + " " + cellText(cell) + " is outside 0-100");
            }
            change.knobs[columns[c]] = static_cast<float>(*value);
        }
        changes.push_back(change);
    }
    // Reached when the text is empty or holds nothing but blanks and comments. A header without
    // rows is accepted and gives an empty list.
    if (!headerSeen) throw AutomationError(source, 1, "no header line time_s,gain,...");
    return changes;
}

std::vector<KnobChange> readAutomationFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) throw AutomationError(path.string(), 0, "cannot open the automation file");
    return parseAutomation(file, path.string());
}

// Applies the rows at time 0 over the start values, the later row winning. Times are never
// negative and never fall, so the first row past 0 ends the search.
KnobParams initialKnobs(const std::vector<KnobChange>& changes, const KnobParams& start) {
    KnobParams knobs = start;
    for (const KnobChange& change : changes) {
        if (change.time > 0) break;
        for (size_t k = 0; k < knobCount; ++k) {
            if (change.knobs[k]) knobs.*knobTable[k].field = *change.knobs[k];
        }
    }
    return knobs;
}

AutomationCursor::AutomationCursor(const std::vector<KnobChange>& changes, const KnobParams& start,
                                   double frameRate, bool ramps)
    : knobs_(start), frameRate_(frameRate), ramps_(ramps) {
    // Each knob gets its own list of points, without the rows that leave it empty. A ramp
    // therefore runs straight across such rows to the knob's next value.
    for (const KnobChange& change : changes) {
        for (size_t k = 0; k < knobCount; ++k) {
            if (change.knobs[k]) points_[k].push_back({change.time, *change.knobs[k]});
        }
    }
}

// Gives the knobs at the start of a call. next_ moves forward and never back, so firstFrame must
// not decrease from one call to the next. The reference returned is to the cursor's own state,
// which the next call overwrites.
const KnobParams& AutomationCursor::knobsForCall(uint64_t firstFrame) {
    const double t = static_cast<double>(firstFrame) / frameRate_;
    for (size_t k = 0; k < knobCount; ++k) {
        const auto& points = points_[k];
        size_t& next = next_[k];
        while (next < points.size() && points[next].time <= t) ++next;
        // Before its first point a knob keeps its start value; there is no ramp from that value to
        // the first point.
        if (next == 0) continue;
        const Point& from = points[next - 1];
        float value = from.value;
        // The search above left from.time <= t < to.time, so the divisor is above zero. From 20 at
        // 1 s to 60 at 3 s, t = 1.5 gives 20 + 40 * 0.5 / 2 = 30. After the last point the value
        // holds.
        if (ramps_ && next < points.size()) {
            const Point& to = points[next];
            value = static_cast<float>(from.value + (static_cast<double>(to.value) - from.value) *
                                                        (t - from.time) / (to.time - from.time));
        }
        knobs_.*knobTable[k].field = value;
    }
    return knobs_;
}

}  // namespace kestrovaine::host
