#include <unistd.h>

#include <exception>
#include <iostream>

#include "tools/cli.h"

int main(int argc, char** argv) {
    const kestrovaine::tools::Console console{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
    // Whatever a command did not handle still ends as a message and exit status 1, never an abort.
    try {
        return kestrovaine::tools::runCommandLine(argc, argv, console);
    } catch (const std::exception& e) {
        std::cerr << "kestrovaine: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "kestrovaine: stopped by an unexpected error\n";
    }
    return kestrovaine::tools::exitFailure;
}
