#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/pedal/loader/elf_image.h"
#include "host/runners/runner.h"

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

// The emulator under the pedal. Dynarmic translates the image's code into host code and checks
// every access in its memory callbacks or by the pages it is given: the fast one, where the build
// has it. Unicorn has the per-block and per-instruction hooks that counting each instruction and
// the cycle model use, and those options take it whatever this says.
enum class Emulator { fastest, unicorn };

struct EmulatedRunnerOptions {
    Emulator emulator = Emulator::fastest;
    // Load addresses of ER_IROM, ER_SROM and ER_IRAM; deliberately not the link addresses. By
    // default each region ends on the page boundary at its slot, 0x00100000, 0x00280000 and
    // 0x00340000, plus its size rounded up to pages, so that an access just past its end finds no
    // memory (an image with MOVW/MOVT pairs, which needs the low 16 bits kept, starts at those
    // slots instead). A region that would reach the next one's slot moves that slot up to the
    // first 64 KB boundary a page past its end, so that every image the loader accepts fits. Where
    // a data region ends inside a page, callbacks serve that page and check its end; past the
    // code's end, fetches are checked but data reads only from the next page on.
    std::optional<RegionBases> bases;
    // Count every instruction with a per-instruction hook instead of summing translated blocks:
    // slower, used to check the block count.
    bool countEachInstruction = false;
    // Run the cycle model on the executed instructions (slower): lastCycleCount() then reports.
    bool modelCycles = false;
    // A call fails once it has executed more than fixedInstructions plus instructionsPerFrame
    // for each frame it was given. The costlier image, with the single-precision FPU, needs about
    // 4,800 instructions a frame on a guitar-like signal and 32,400 for Init or one tone-stack
    // update (`kestrovaine inspect --cost`): the budget is about seven times the one, to leave
    // room for its software arithmetic's slower paths on extreme inputs, and thirty times the
    // other, of which a call runs at most one.
    uint64_t fixedInstructions = uint64_t{1} << 20;
    uint64_t instructionsPerFrame = uint64_t{1} << 15;
    // Translating an instruction costs about a thousand times what running it does, and code that
    // keeps the translator busy (a chain of blocks too long for its cache) would run for minutes
    // inside the budget above. A real image's code is translated once, each instruction a few
    // times at most (blocks entered part-way through), about 20,000 in all; past this many the
    // pedal fails every call.
    uint64_t maxTranslatedInstructions = uint64_t{1} << 18;
};

// The ARM image run on an emulator as the pedal would run it. Entries are called per AAPCS: four
// words in r0-r3, the fifth on the stack, returning to a stop address. A write outside the
// module's RAM, the stack and the lent part of the buffer fails the call, and so does any access
// past the end of a region or a call that runs past its instruction budget.
class EmulatedRunner : public Runner {
  public:
    virtual const ElfImage& image() const = 0;
    virtual const LoadedImage& loaded() const = 0;
    // Instructions executed by the last entry call (init, process or call).
    virtual uint64_t lastInstructionCount() const = 0;
    // Modelled Cortex-M7 cycles of the last entry call, from its call to its return reaching the
    // caller; 0 unless the runner was made with modelCycles.
    virtual uint64_t lastCycleCount() const = 0;
    // Executed instructions the cycle model did not know (timed as one integer operation each).
    virtual uint64_t lastUnknownInstructions() const = 0;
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
    // Calls a routine of the image taking up to three doubles (in d0-d2) and returning one (d0).
    virtual double callDoubles(uint32_t address, std::span<const double> arguments) = 0;
    // The same for a helper of the run-time ABI, which takes up to two doubles in core register
    // pairs (r0:r1, r2:r3) and returns one in r0:r1 whatever the FPU.
    virtual double callCoreDoubles(uint32_t address, std::span<const double> arguments) = 0;
    // The buffer as the module sees it (at least the given number of bytes is mapped).
    virtual std::span<uint8_t> guestBuffer(uint32_t bytes) = 0;
    // "Dynarmic" or "Unicorn".
    virtual std::string_view emulatorName() const = 0;
};

std::unique_ptr<EmulatedRunner> makeEmulatedRunner(const std::string& imagePath,
                                                   const EmulatedRunnerOptions& options = {});

}  // namespace kestrovaine::host
