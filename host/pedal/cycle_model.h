#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

// A timing model of the pedal's Cortex-M7 driven by the instructions the emulator executes: each
// Thumb-2/VFP instruction is decoded into the registers it reads and writes, the unit it needs,
// its result latency and its issue rules, and the stream is scheduled in order, two instructions
// a cycle at most. Memory has zero wait states and there are no interrupts, so the figure is the
// best case a datasheet would quote. The same instructions always give the same cycles.

namespace kestrovaine::host {

// Core registers r0-r15 (bits 0-15), the APSR flags (bit 16) and the FPSCR flags that a VMRS
// moves into them (bit 17); the VFP registers as single-precision halves s0-s63, d<n> being
// s<2n> and s<2n+1>.
struct RegisterSet {
    static constexpr int apsr = 16;
    static constexpr int fpscr = 17;
    uint32_t core = 0;
    uint64_t fp = 0;

    RegisterSet& operator|=(const RegisterSet& o) {
        core |= o.core;
        fp |= o.fp;
        return *this;
    }
    friend RegisterSet operator|(RegisterSet a, const RegisterSet& b) { return a |= b; }
};

enum class Unit : uint8_t { integer, load, store, vfp, multiply, branch };

struct InstructionTiming {
    RegisterSet reads;
    RegisterSet writes;
    // Written registers that are ready after one cycle whatever the latency (a base register's
    // write-back).
    RegisterSet earlyWrites;
    // The addend of a fused multiply-add, read late enough that a chain of them waits less.
    RegisterSet accumulator;
    uint8_t bytes = 2;
    Unit unit = Unit::integer;
    uint8_t latency = 1;  // integer ALU, shifts and IT
    // Latency seen by a following fused multiply-add that takes this result as its addend; 0 for
    // the same as latency.
    uint8_t accumulatorLatency = 0;
    // Cycles the instruction holds the issue stage (a load or store of many registers, a divide).
    uint8_t issueCycles = 1;
    // Cycles the VFP pipe accepts nothing after this instruction's own.
    uint8_t vfpStall = 0;
    bool singleIssue = false;
    bool slot0Only = false;
    bool branch = false;
    // False for an encoding the model does not know; it is then timed as one integer operation.
    bool known = true;
};

bool isThumb32(uint16_t first);

// One instruction from its halfwords (second is ignored for a 16-bit one). Inside an IT block the
// instruction also reads the flags, and 16-bit arithmetic does not set them.
InstructionTiming decodeThumb(uint16_t first, uint16_t second, bool inItBlock = false);

// The instructions of a straight run of Thumb code, with the IT blocks it holds followed.
std::vector<InstructionTiming> decodeThumbBlock(std::span<const uint8_t> code);

class CycleModel {
  public:
    CycleModel() { reset(); }
    // Forgets everything: the next instruction issues in cycle 0 with every register ready.
    void reset();
    void issue(const InstructionTiming& instruction);
    void issue(std::span<const InstructionTiming> block) {
        for (const auto& i : block) issue(i);
    }
    // The last instruction issued was a branch that was taken (or a call or a return).
    void branchTaken();
    // Cycles from the first issue to the first cycle in which a further instruction could issue.
    uint64_t cycles() const;
    uint64_t unknownInstructions() const { return unknown_; }

  private:
    uint64_t cycle_ = 0;   // the cycle instructions are issuing in
    int slot_ = 0;         // instructions issued in it so far
    bool closed_ = false;  // nothing more issues in it
    std::array<uint8_t, 6> unitUse_{};
    uint64_t issueFreeAt_ = 0;
    uint64_t vfpFreeAt_ = 0;
    std::array<uint64_t, 18> coreReady_{};
    std::array<uint64_t, 64> fpReady_{};
    std::array<uint64_t, 64> fpAccumulatorReady_{};
    uint64_t unknown_ = 0;
    bool issued_ = false;
};

}  // namespace kestrovaine::host
