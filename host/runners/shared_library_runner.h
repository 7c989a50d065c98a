#pragma once

#include <filesystem>
#include <memory>

#include "host/runners/runner.h"

namespace kestrovaine::host {

// How a runner gets a copy of the module's static state of its own.
enum class Isolation {
    // The library file is copied into an anonymous in-memory file and that is opened with
    // dlopen(RTLD_LOCAL | RTLD_DEEPBIND): the loader sees a new file each time and maps a fresh
    // copy that binds to itself and shares the process's C library. Limited only by memory.
    privateCopy,
    // dlmopen(LM_ID_NEWLM): a link-map namespace per runner, each with its own C library. glibc
    // has 16 namespaces and the program holds the first, but each namespace's C library takes
    // thread-local storage from a small reserve fixed at start-up and not given back on close,
    // so with default tunables about 11 can be opened in a process's lifetime.
    namespaceOfItsOwn,
};

// The desktop library (libkestrovaine.so) loaded so that every runner has its own copy of the
// module, reached through the descriptor algorithmHeader only. A library that cannot be loaded
// or carries no module descriptor is a std::runtime_error with the loader's message.
std::unique_ptr<Runner> makeSharedLibraryRunner(const std::filesystem::path& library,
                                                Isolation isolation = Isolation::privateCopy);

}  // namespace kestrovaine::host
