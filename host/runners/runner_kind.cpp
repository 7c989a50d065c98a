/*
 * Turns an engine name into a running engine. The parsed kind goes to makeRunner, which either
 * builds the native runner at once or settles on an image path, checks that it exists and passes
 * it to the emulated runner.
 */
#include "host/runners/runner_kind.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "host/pedal/emulated_runner.h"

namespace kestrovaine::host {

RunnerKind parseRunnerKind(std::string_view name) {
    if (name == "native") return RunnerKind::native;
    if (name == "image") return RunnerKind::image;
    throw std::invalid_argument("unknown engine '" + std::string(name) +
                                "' (expected native or image)");
}

std::string_view runnerKindName(RunnerKind kind) {
    return kind == RunnerKind::native ? "native" : "image";
}

std::string defaultImage() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Resolved against the program's own directory, so the working directory has no influence.
        const auto installed =
            (program.parent_path() / KESTROVAINE_INSTALLED_IMAGE).lexically_normal();
        // With the error argument a failed lookup doesn't throw; it counts as absent and falls
        // through to defaultImagePath.
        if (std::filesystem::exists(installed, error)) return installed.string();
    }
    return defaultImagePath;
}

std::unique_ptr<Runner> makeRunner(RunnerKind kind, const RunnerOptions& options) {
    if (kind == RunnerKind::native) return makeNativeRunner();
    const std::string path = options.imagePath.empty() ? defaultImage() : options.imagePath;
    if (!std::filesystem::exists(path)) {
        // The build hint appears only when the caller named no image.
        throw std::runtime_error("no module image at " + path +
                                 (options.imagePath.empty()
                                      ? " (build it with `cmake --preset arm && cmake --build "
                                        "--preset arm`, or name one with --image FILE)"
                                      : ""));
    }
    return makeEmulatedRunner(path);
}

}  // namespace kestrovaine::host
