#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "module/algorithm.h"

namespace kestrovaine::host {

// What a loaded module says of itself in its descriptor.
struct ModuleInfo {
    uint32_t algorithmId = 0;
    std::string name;
};

// How the host's run flag byte reads during one Process call: non-zero for the first
// nonZeroReads reads, then zero for zeroReads reads, then non-zero again. The default never drops.
struct RunFlagSchedule {
    static constexpr uint32_t forever = std::numeric_limits<uint32_t>::max();
    uint32_t nonZeroReads = forever;
    uint32_t zeroReads = forever;

    bool constant() const { return nonZeroReads == forever || nonZeroReads == 0; }
    bool readsNonZero(uint32_t read) const {
        return read < nonZeroReads || read - nonZeroReads >= zeroReads;
    }
    static RunFlagSchedule zeroAtEntry() { return {0, forever}; }
    // Zero from the read that follows frame k.
    static RunFlagSchedule dropAfterFrame(uint32_t k) { return {k + 1, forever}; }
};

// One module instance, reached the way the pedal reaches it: descriptor, knob block, buffer,
// run flag. Implemented by the module linked into this program and by the emulated ARM image.
class Runner {
  public:
    virtual ~Runner() = default;

    virtual ModuleInfo info() const = 0;
    virtual void init(const KnobParams& knobs) = 0;
    // frames holds interleaved two-channel frames (an even number of floats), processed in place.
    virtual void process(std::span<float> frames, const KnobParams& knobs,
                         const RunFlagSchedule& flag = {}, uint32_t unused = 0) = 0;
    // How often the last process call read the run flag, where the runner can tell.
    virtual std::optional<uint32_t> lastFlagReads() const = 0;
    // The memory that holds all of the module's state, where the runner can hand it out (empty
    // otherwise). A copy taken between calls and written back later returns the module to the
    // point the copy was taken, with no call into the module.
    virtual std::span<std::byte> stateMemory() { return {}; }
};

// The module compiled into this program, through its descriptor.
std::unique_ptr<Runner> makeNativeRunner();
// Which form of the frame loop that module takes on this processor for calls long enough to fill
// its pipeline, in a few words.
std::string_view nativeFrameLoop();

}  // namespace kestrovaine::host
