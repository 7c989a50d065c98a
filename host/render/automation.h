#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/knob_table/knob_table.h"
#include "module/algorithm.h"

namespace kestrovaine::host {

// Knob changes over time, as text:
//
//   time_s,gain,master,bass,middle,treble
//   # comments start with '#', blank lines are skipped
//   0.0,20,,,,
//   2.5,80,60,,,
//
// The first line that is not blank or a comment is the header: time_s, then any of the knobs'
// names (knobTable), each once, in any order. Each further line has as many cells: a time in
// seconds (not negative, never earlier than the line before) and knob values on 0-100; an empty
// cell leaves that knob as it is. Lines at time 0 give the knobs Init starts from. A UTF-8
// byte-order mark ahead of the first line is skipped.
// No line of it is longer than this, nor a byte-order mark counted.
inline constexpr size_t maxAutomationLine = 64 * 1024;

struct KnobChange {
    double time = 0;
    std::array<std::optional<float>, knobCount> knobs;  // in the order of knobTable
    int line = 0;
};

class AutomationError : public std::runtime_error {
  public:
    AutomationError(const std::string& source, int line, const std::string& what);
    int line() const { return line_; }

  private:
    int line_;
};

std::vector<KnobChange> parseAutomation(std::istream& text, const std::string& source);
std::vector<KnobChange> readAutomationFile(const std::filesystem::path& path);

// The knobs Init takes: start, with every cell of the lines at time 0 applied in order.
KnobParams initialKnobs(const std::vector<KnobChange>& changes, const KnobParams& start);

// Follows the changes call by call, each call's knob block taken at the time of its first frame.
// Steps (the default): each value holds from the first call that starts at or after its time, so
// the module's own smoothing takes it from there. Ramps: a knob moves in a straight line from one
// line that sets it to the next that does, holding before the first and after the last.
class AutomationCursor {
  public:
    AutomationCursor(const std::vector<KnobChange>& changes, const KnobParams& start,
                     double frameRate, bool ramps = false);
    // For calls in order of their first frame.
    const KnobParams& knobsForCall(uint64_t firstFrame);

  private:
    struct Point {
        double time;
        float value;
    };
    std::array<std::vector<Point>, knobCount> points_;
    std::array<size_t, knobCount> next_{};
    KnobParams knobs_;
    double frameRate_;
    bool ramps_;
};

}  // namespace kestrovaine::host
