#pragma once

#include <iosfwd>
#include <string>

namespace kestrovaine::tools {

// `kestrovaine inspect --cost IMAGE`: runs the image on the emulated pedal and prints its
// instructions and modelled Cortex-M7 cycles per frame, per call, per tone update and for Init,
// with the load at 480 and 216 MHz. Returns 0, or 1 with a message when the image cannot run.
int runInspectCost(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace kestrovaine::tools
