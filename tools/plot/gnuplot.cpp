/*
 * Starts gnuplot on a script without a shell and turns each way it can fail into an exception; it
 * also quotes text for such scripts, choosing the quoting style by whether the text has a line
 * break.
 */
#include "tools/plot/gnuplot.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace kestrovaine::tools {

void runGnuplot(const std::filesystem::path& scriptFile, const std::string& program) {
    // The argument array needs pointers to mutable characters and a null at its end, hence these
    // local copies.
    std::string script = scriptFile.string();
    std::string name = program;
    std::vector<char*> argv = {name.data(), script.data(), nullptr};
    pid_t child = 0;
    const int error = ::posix_spawnp(&child, name.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (error == ENOENT) {
        throw GnuplotMissing("'" + program +
                             "' was not found: the pictures need gnuplot with the pngcairo "
                             "terminal (Debian package gnuplot-nox)");
    }
    if (error != 0) {
        throw std::runtime_error("cannot start '" + program + "': " + std::strerror(error));
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("lost track of '" + program + "'");
    }
    // A child ended by a signal has no exit status and is reported as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("'" + program + "' failed (exit status " +
                                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                                 ")");
    }
}

// In single quotes only the quote itself needs care and is doubled: it's becomes 'it''s'.
std::string gnuplotQuoted(const std::string& text) {
    if (text.find('\n') == std::string::npos) {
        std::string quoted = "'";
        for (char c : text) {
            if (c == '\'') quoted += '\'';
            quoted += c;
        }
        return quoted + "'";
    }
    // Line breaks need a double-quoted string, where backslashes and quotes are escaped.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace kestrovaine::tools
