#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "host/loader/elf_image.h"
#include "host/runner/runner.h"

namespace kestrovaine::host {

// Where the emulated pedal keeps what it lends to the module. The image's regions go wherever the
// options say, below 0x40000000; everything not listed here is unmapped, so a stray access faults.
struct EmulatedLayout {
    static constexpr uint32_t knobBlock = 0x40000000;  // read only for the module
    static constexpr uint32_t runFlag = 0x40010000;    // read only; its reads are counted
    static constexpr uint32_t stackBottom = 0x40100000;
    static constexpr uint32_t stackSize = 0x10000;
    static constexpr uint32_t buffer = 0x40200000;
    static constexpr uint32_t stop = 0x40300000;  // entries return here
};

struct EmulatedRunnerOptions {
    // Load addresses of ER_IROM, ER_SROM and ER_IRAM; deliberately not the link addresses.
    RegionBases bases = {0x00100000, 0x00280000, 0x00340000};
    // Count every instruction with a per-instruction hook instead of summing translated blocks:
    // slower, used to check the block count.
    bool countEachInstruction = false;
    // A call that runs longer than this is taken to be lost and fails.
    uint64_t instructionLimit = 2'000'000'000;
};

// The ARM image run on Unicorn as the pedal would run it. Entries are called per AAPCS: four
// words in r0-r3, the fifth on the stack, returning to a stop address. A write outside the
// module's RAM, the stack and the lent part of the buffer fails the call.
class EmulatedRunner : public Runner {
  public:
    virtual const ElfImage& image() const = 0;
    virtual const LoadedImage& loaded() const = 0;
    // Instructions executed by the last entry call (init, process or call).
    virtual uint64_t lastInstructionCount() const = 0;
    // Bytes of stack the last entry call used below the caller's stack pointer (its writes).
    virtual uint32_t lastStackBytes() const = 0;
    // Calls a Thumb routine of the image with up to five word arguments; returns r0. Writes are
    // allowed into the module's RAM, the stack and the first writableBufferBytes of the buffer.
    virtual uint32_t call(uint32_t address, std::span<const uint32_t> args,
                          uint32_t writableBufferBytes = 0) = 0;
    // Calls a routine of the image taking one float (in s0, as hard float passes it) after up to
    // four word arguments (r0-r3), and returns s0. Writes are allowed as for call().
    virtual float callFloat(uint32_t address, float argument, std::span<const uint32_t> args = {},
                            uint32_t writableBufferBytes = 0) = 0;
    // The buffer as the module sees it (at least the given number of bytes is mapped).
    virtual std::span<uint8_t> guestBuffer(uint32_t bytes) = 0;
};

std::unique_ptr<EmulatedRunner> makeEmulatedRunner(const std::string& imagePath,
                                                   const EmulatedRunnerOptions& options = {});

}  // namespace kestrovaine::host
