/*
 * Makes a runner around the descriptor of the module linked into this program.
 */
#include <memory>

#include "host/runner/descriptor_runner.h"
#include "host/runner/runner.h"

namespace kestrovaine::host {

std::unique_ptr<Runner> makeNativeRunner() {
    return std::make_unique<DescriptorRunner>(algorithmHeader);
}

}  // namespace kestrovaine::host
