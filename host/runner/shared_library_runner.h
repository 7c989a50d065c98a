#pragma once

#include <filesystem>
#include <memory>

#include "host/runner/runner.h"

namespace kestrovaine::host {

// The desktop library (libkestrovaine.so) loaded with dlmopen into a link-map namespace of its
// own, so that every runner has its own copy of the module's static state. glibc has 16
// namespaces in all and the program itself occupies the first, so at most 15 runners (fewer if
// something else in the process uses dlmopen) can be open at once; the next one fails with a
// std::runtime_error that carries the loader's message. Closing a runner frees its namespace.
std::unique_ptr<Runner> makeSharedLibraryRunner(const std::filesystem::path& library);

}  // namespace kestrovaine::host
