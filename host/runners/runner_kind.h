#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/runners/runner.h"

namespace kestrovaine::host {

// Which build of the module runs: the one linked into this program, or the ARM image under the
// emulator. Both give the same output.
enum class RunnerKind { native, image };

struct RunnerOptions {
    // The module image for RunnerKind::image; empty means the image of this build.
    std::string imagePath;
};

// The image that the arm preset of this source tree builds.
inline constexpr const char* defaultImagePath = KESTROVAINE_DEFAULT_IMAGE;
// The image RunnerKind::image runs when none is named: for an installed program the one installed
// beside it (share/kestrovaine/), otherwise defaultImagePath.
std::string defaultImage();

// "native" or "image"; throws std::invalid_argument for anything else.
RunnerKind parseRunnerKind(std::string_view name);
std::string_view runnerKindName(RunnerKind kind);

// The one place that knows how each runner is made. Throws std::runtime_error when the runner
// cannot be started (not built in, image missing or invalid).
std::unique_ptr<Runner> makeRunner(RunnerKind kind, const RunnerOptions& options = {});

}  // namespace kestrovaine::host
