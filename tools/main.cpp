#include <unistd.h>

#include <iostream>

#include "tools/cli.h"

int main(int argc, char** argv) {
    const kestrovaine::tools::Console console{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
    return kestrovaine::tools::runCommandLine(argc, argv, console);
}
