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

std::unique_ptr<Runner> makeRunner(Engine engine, const EngineOptions& options) {
    if (engine == Engine::native) return makeNativeRunner();
    const std::string path = options.imagePath.empty() ? defaultImagePath : options.imagePath;
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error("no module image at " + path +
                                 (options.imagePath.empty()
                                      ? " (build it with `cmake --preset arm && cmake --build "
                                        "--preset arm`, or name one with --image FILE)"
                                      : ""));
    }
    return makeEmulatedRunner(path);
}

}  // namespace kestrovaine::host
