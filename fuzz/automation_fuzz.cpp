// The automation parser on arbitrary text: it either returns changes that satisfy its documented
// rules or throws AutomationError naming a line that exists; the cursor then walks the changes
// in steps and in ramps, never leaving a knob's range.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "host/render/automation.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    using namespace kestrovaine::host;
    try {
        const auto changes = parseAutomation(in, "fuzz.csv");
        double last = 0;
        for (const KnobChange& c : changes) {
            check(std::isfinite(c.time) && c.time >= last, "times finite and in order");
            last = c.time;
            for (const auto& k : c.knobs)
                check(!k || (*k >= 0 && *k <= 100), "knob values within 0-100");
        }
        const KnobParams start = initialKnobs(changes, {50, 50, 50, 50, 50});
        for (bool ramps : {false, true}) {
            AutomationCursor cursor(changes, start, 48000, ramps);
            for (uint64_t frame = 0; frame < 48000 * 4; frame += 4096) {
                const KnobParams& k = cursor.knobsForCall(frame);
                for (const auto& knob : knobTable) {
                    const float v = k.*knob.field;
                    check(v >= knob.minimum && v <= knob.maximum, "cursor stays within the range");
                }
            }
        }
    } catch (const AutomationError& e) {
        check(e.line() >= 0, "error line is not negative");
        check(std::string(e.what()).find("fuzz.csv") != std::string::npos, "error names the file");
    }
    return 0;
}
