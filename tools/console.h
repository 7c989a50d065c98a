#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "module/algorithm.h"

namespace kestrovaine::tools {

// Where a command writes: its results to out, notices and errors to err.
struct Console {
    std::ostream& out;
    std::ostream& err;
    // A progress bar is drawn only on a terminal.
    bool errIsTerminal = false;
};

// Exit codes of every command.
inline constexpr int exitOk = 0;
inline constexpr int exitFailure = 1;  // bad input file, automation, output, engine
inline constexpr int exitUsage = 2;    // a bad command line: unknown option, value out of range

// Writes text to a temporary file beside path and renames it into place once complete.
// Throws std::runtime_error.
void writeFileAtomically(const std::filesystem::path& path, const std::string& content);

// True when both name the same existing file (through links, relative paths, hard links).
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kestrovaine::tools
