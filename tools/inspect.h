#pragma once

#include <iosfwd>
#include <string>

namespace kestrovaine::tools {

// `kestrovaine inspect IMAGE`: prints the descriptor, the regions, the symbols found and missing
// and the relocation kinds of a module image, then whether it is valid and why not. Returns 0 for
// a valid image, 1 otherwise.
int runInspect(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace kestrovaine::tools
