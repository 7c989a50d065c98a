#include "host/automation/automation.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>

namespace kestrovaine::host {
namespace {

constexpr std::array<std::string_view, 6> columns = {"time_s", "gain",   "master",
                                                     "bass",   "middle", "treble"};

// Dropping '\r' as well lets files with CRLF line ends parse the same way.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::vector<std::string_view> splitCells(std::string_view line) {
    std::vector<std::string_view> cells;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        // At the last cell comma is npos, and substr clamps the huge count to the end of the line.
        // A trailing comma therefore yields one more, empty cell: "2.5,80," gives three.
        cells.push_back(trim(line.substr(start, comma - start)));
        if (comma == std::string_view::npos) return cells;
        start = comma + 1;
    }
}

std::optional<double> parseNumber(std::string_view cell) {
    double value = 0;
    const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
    // The number must fill the cell, so "5x" and an empty cell are refused, as is a value out of
    // double's range. from_chars accepts "inf" and "nan", hence the test for finite values.
    if (error != std::errc() || end != cell.data() + cell.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

AutomationError::AutomationError(const std::string& source, int line, const std::string& what)
    : std::runtime_error(source + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
                         what),
      line_(line) {}

std::vector<KnobChange> parseAutomation(std::istream& text, const std::string& source) {
    std::vector<KnobChange> changes;
    bool headerSeen = false;
    std::string raw;
    for (int lineNumber = 1; std::getline(text, raw); ++lineNumber) {
        std::string_view line = raw;
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto cells = splitCells(line);
        const auto fail = [&](const std::string& what) {
            throw AutomationError(source, lineNumber, what);
        };
        if (cells.size() != columns.size()) {
            fail(
                "expected 6 comma-separated cells (time_s,gain,master,bass,middle,treble), "
                "found " +
                std::to_string(cells.size()));
        }
        if (!headerSeen) {
            for (size_t i = 0; i < columns.size(); ++i) {
                if (cells[i] != columns[i]) {
                    fail("the first line must be the header time_s,gain,master,bass,middle,treble");
                }
            }
            headerSeen = true;
            continue;
        }
        KnobChange change;
        change.line = lineNumber;
        const auto time = parseNumber(cells[0]);
        if (!time) fail("time '" + std::string(cells[0]) + "' is not a number");
        if (*time < 0) fail("time " + std::string(cells[0]) + " is negative");
        if (!changes.empty() && *time < changes.back().time) {
            fail("time " + std::string(cells[0]) + " is earlier than the line before");
        }
        change.time = *time;
        for (size_t k = 0; k < 5; ++k) {
            const std::string_view cell = cells[k + 1];
            if (cell.empty()) continue;
            const auto value = parseNumber(cell);
            const std::string name(columns[k + 1]);
            if (!value) fail(name + " '" + std::string(cell) + "' is not a number");
            if (*value < 0 || *value > 100) {
                fail(name + " " + std::string(cell) + " is outside 0-100");
            }
            change.knobs[k] = static_cast<float>(*value);
        }
        changes.push_back(change);
    }
    if (!headerSeen) throw AutomationError(source, 1, "no header line time_s,gain,...");
    return changes;
}

std::vector<KnobChange> readAutomationFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) throw AutomationError(path.string(), 0, "cannot open the automation file");
    return parseAutomation(file, path.string());
}

AutomationCursor::AutomationCursor(const std::vector<KnobChange>& changes, const KnobParams& start,
                                   double frameRate)
    : changes_(changes), knobs_(start), frameRate_(frameRate) {}

const KnobParams& AutomationCursor::knobsForCall(uint64_t firstFrame) {
    const double start = static_cast<double>(firstFrame) / frameRate_;
    for (; next_ < changes_.size() && changes_[next_].time <= start; ++next_) {
        const auto& k = changes_[next_].knobs;
        float* fields[5] = {&knobs_.gain, &knobs_.master, &knobs_.bass, &knobs_.middle,
                            &knobs_.treble};
        for (int i = 0; i < 5; ++i) {
            if (k[i]) *fields[i] = *k[i];
        }
    }
    return knobs_;
}

}  // namespace kestrovaine::host
