#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/runner/runner.h"

namespace kestrovaine::host {

// Which build of the module runs: the one linked into this program, or the ARM image under the
// emulator. Both give the same output.
enum class Engine { native, image };

struct EngineOptions {
    // The module image for Engine::image; empty means the image of this build.
    std::string imagePath;
};

// The image that the arm preset of this source tree builds.
inline constexpr const char* defaultImagePath = KESTROVAINE_DEFAULT_IMAGE;
// The image Engine::image runs when none is named: for an installed program the one installed
// beside it (share/kestrovaine/), otherwise defaultImagePath.
std::string defaultImage();

// "native" or "image"; throws std::invalid_argument for anything else.
Engine parseEngine(std::string_view name);
std::string_view engineName(Engine engine);

// The one place that knows how each engine is made. Throws std::runtime_error when the engine
// cannot be started (not built in, image missing or invalid).
std::unique_ptr<Runner> makeRunner(Engine engine, const EngineOptions& options = {});

}  // namespace kestrovaine::host
