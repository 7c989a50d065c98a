/*
 * Turns an engine name into a ready module: the text becomes an Engine, and makeRunner builds
 * either the linked-in runner or an emulated one. The emulated one needs an image path first,
 * which is the caller's when given and otherwise the default. A missing image is reported here,
 * before any emulator is set up.
 */
#include "host/runner/engine.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "host/runner/emulated_runner.h"

namespace kestrovaine::host {

Engine parseEngine(std::string_view name) {
    if (name == "native") return Engine::native;
    if (name == "image") return Engine::image;
    throw std::invalid_argument("unknown engine '" + std::string(name) +
                                "' (expected native or image)");
}

std::string_view engineName(Engine engine) {
    return engine == Engine::native ? "native" : "image";
}

std::string defaultImage() {
    // The error-code overloads keep a failed link read or existence check from throwing; either
    // one just falls through to the path of the build tree.
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto installed =
            (program.parent_path() / KESTROVAINE_INSTALLED_IMAGE).lexically_normal();
        if (std::filesystem::exists(installed, error)) return installed.string();
    }
    return defaultImagePath;
}

std::unique_ptr<Runner> makeRunner(Engine engine, const EngineOptions& options) {
    if (engine == Engine::native) return makeNativeRunner();
    const std::string path = options.imagePath.empty() ? defaultImage() : options.imagePath;
    if (!std::filesystem::exists(path)) {
        // The build hint is added only when the path was the default, since a path the caller
        // named needs no such advice.
        throw std::runtime_error("no module image at " + path +
                                 (options.imagePath.empty()
                                      ? " (build it with `cmake --preset arm && cmake --build "
                                        "--preset arm`, or name one with --image FILE)"
                                      : ""));
    }
    return makeEmulatedRunner(path);
}

}  // namespace kestrovaine::host
