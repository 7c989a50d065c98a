/*
 * Makes the runner for the linked module and describes the frame loop it takes on this processor.
 */
#include <memory>

#include "host/runners/descriptor_runner.h"
#include "host/runners/runner.h"
#include "module/frame_loop.h"

namespace kestrovaine::host {

std::unique_ptr<Runner> makeNativeRunner() {
    return std::make_unique<DescriptorRunner>(algorithmHeader);
}

std::string_view nativeFrameLoop() {
    // The order matters: the second text is right only once this test has failed.
    if (fmaPipelineRuns()) return "x86-64-v3 pipeline (this processor has AVX2 and FMA)";
    if (pipelineRuns())
        return "blocks of frames in 128-bit vectors (this processor lacks AVX2 or FMA, or the "
               "build left the pipeline out)";
    return "frames in turn";
}

}  // namespace kestrovaine::host
