#include "host/runner/engine.h"

#include <stdexcept>
#include <string>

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

std::unique_ptr<Runner> makeRunner(Engine engine, const EngineOptions&) {
    switch (engine) {
        case Engine::native:
            return makeNativeRunner();
        case Engine::image:
            break;
    }
    throw std::runtime_error(
        "the image engine (the ARM module image under the emulator) is not built in this build; "
        "use --engine native");
}

}  // namespace kestrovaine::host
