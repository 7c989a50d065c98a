#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tools/cli.h"

namespace kestrovaine::testing {

struct CommandResult {
    int code;
    std::string out;
    std::string err;
};

// Runs the kestrovaine command line in this process, as the program would.
inline CommandResult kestrovaine(const std::vector<std::string>& args, bool errIsTerminal = false) {
    std::vector<const char*> argv = {"kestrovaine"};
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const tools::Console console{out, err, errIsTerminal};
    const int code = tools::runCommandLine(static_cast<int>(argv.size()), argv.data(), console);
    return {code, out.str(), err.str()};
}

}  // namespace kestrovaine::testing
