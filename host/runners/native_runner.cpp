#include <memory>

#include "host/runners/descriptor_runner.h"
#include "host/runners/runner.h"
#include "module/frame_loop.h"

namespace kestrovaine::host {

std::unique_ptr<Runner> makeNativeRunner() {
    return std::make_unique<DescriptorRunner>(algorithmHeader);
}

std::string_view nativeFrameLoop() {
    if (pipelineRuns()) return "x86-64-v3 pipeline (this processor has AVX2 and FMA)";
#if defined(__x86_64__)
    return "frames in turn (this processor lacks AVX2 or FMA, or the build left the pipeline out)";
#else
    return "frames in turn";
#endif
}

}  // namespace kestrovaine::host
