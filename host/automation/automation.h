#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/algorithm.h"

namespace kestrovaine::host {

// Knob changes over time, as text:
//
//   time_s,gain,master,bass,middle,treble
//   # comments start with '#', blank lines are skipped
//   0.0,20,,,,
//   2.5,80,60,,,
//
// The first line that is not blank or a comment is the header above. Each further line is a time
// in seconds (not negative, never earlier than the line before) and five knob values on 0-100;
// an empty cell leaves that knob as it is.
struct KnobChange {
    double time = 0;
    std::array<std::optional<float>, 5> knobs;  // gain, master, bass, middle, treble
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

// Follows the changes call by call: each change goes into the knob block of the first Process
// call that starts at or after its time, so the module's own smoothing takes it from there.
class AutomationCursor {
  public:
    AutomationCursor(const std::vector<KnobChange>& changes, const KnobParams& start,
                     double frameRate);
    // For calls in order of their first frame.
    const KnobParams& knobsForCall(uint64_t firstFrame);

  private:
    const std::vector<KnobChange>& changes_;
    size_t next_ = 0;
    KnobParams knobs_;
    double frameRate_;
};

}  // namespace kestrovaine::host
