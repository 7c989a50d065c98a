/*
 * Forwards calls to a module through its descriptor, which must be attached before any of these
 * methods runs. A process call picks between a plain flag byte and a FlagTrap, and this choice
 * decides whether a read count is available afterwards.
 */
#include "host/runners/descriptor_runner.h"

#include <stdexcept>

#include "host/runners/flag_trap.h"

namespace kestrovaine::host {

ModuleInfo DescriptorRunner::info() const {
    return {header_->algorithmId, header_->nameString != nullptr ? header_->nameString : ""};
}

void DescriptorRunner::init(const KnobParams& knobs) {
    header_->initEntry(&knobs);
}

void DescriptorRunner::process(std::span<float> frames, const KnobParams& knobs,
                               const RunFlagSchedule& flag, uint32_t unused) {
    if (frames.size() % 2 != 0) throw std::invalid_argument("frames must hold whole frames");
    const auto frameCount = static_cast<uint32_t>(frames.size() / 2);
    if (flag.constant()) {
        const uint8_t byte = flag.readsNonZero(0) ? 1 : 0;
        header_->processEntry(frames.data(), frameCount, &knobs, unused, &byte);
        // Empty rather than 0: the reads happened but were not counted.
        reads_.reset();
        return;
    }
    // The schedule is captured by value. The trap's handlers stay installed until it leaves scope,
    // after the count has been copied.
    FlagTrap trap([flag](uint32_t read) -> uint8_t { return flag.readsNonZero(read) ? 1 : 0; });
    header_->processEntry(frames.data(), frameCount, &knobs, unused, trap.flag());
    reads_ = trap.reads();
}

}  // namespace kestrovaine::host
