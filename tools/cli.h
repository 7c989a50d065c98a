#pragma once

#include "tools/console.h"

namespace kestrovaine::tools {

// The whole `kestrovaine` command line; returns the exit code.
int runCommandLine(int argc, const char* const* argv, const Console& console);

}  // namespace kestrovaine::tools
