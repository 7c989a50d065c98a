#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrovaine::tools {

class GnuplotMissing : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Runs `program scriptFile` as a child process (found on PATH, no shell) and waits for it.
// Throws GnuplotMissing when the program cannot be found, std::runtime_error when it fails.
void runGnuplot(const std::filesystem::path& scriptFile, const std::string& program = "gnuplot");

// A string literal for a gnuplot script.
std::string gnuplotQuoted(const std::string& text);

}  // namespace kestrovaine::tools
