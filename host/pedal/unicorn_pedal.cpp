/*
 * Runs the pedal's Thumb code in the Unicorn emulator, as the engine behind EmulatedPedal.
 * Construction opens the engine, maps the memory areas and adds the hooks; for a call, beforeCall
 * clears the counters, execute runs the code up to the stop address and afterCall reports the
 * modelled cycles. While the code runs, Unicorn calls back into the static on... functions, which
 * get the runner or a Tail through their user pointer, count instructions and report forbidden
 * accesses through fault. Decoded blocks are kept from one call to the next.
 */
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "host/pedal/cycle_model.h"
#include "host/pedal/emulated_pedal.h"

namespace kestrovaine::host::pedal {
namespace {

// Instructions in a Thumb block.
uint32_t thumbInstructions(const uint8_t* code, uint32_t size) {
    uint32_t count = 0;
    // A 32-bit instruction cut off by the end still counts as one. Six bytes holding a 16-bit and
    // then a 32-bit instruction give 2.
    for (uint32_t at = 0; at + 2 <= size; ++count) {
        uint16_t hw;
        std::memcpy(&hw, code + at, 2);
        at += isThumb32(hw) ? 4 : 2;
    }
    return count;
}

// Owns the engine handle and gives Unicorn pointers to itself and to its tails_, so it must stay
// at one address while the engine is open; this is why copying is deleted.
class UnicornPedal final : public EmulatedPedal {
  public:
    UnicornPedal(const std::string& path, const EmulatedRunnerOptions& options)
        : EmulatedPedal(path, options) {
        check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open the ARM emulator");
        // The destructor does not run for an object whose constructor throws, so the engine has to
        // be closed here.
        try {
            // The Cortex-M models lack double precision; the maximal A-profile model runs the
            // M7's Thumb-2 and VFPv5 code once its FPU is enabled.
            check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_MAX), "select the ARM CPU model");
            mapMemory();
            addHooks();
        } catch (...) {
            uc_close(uc_);
            throw;
        }
    }
    ~UnicornPedal() override { uc_close(uc_); }
    UnicornPedal(const UnicornPedal&) = delete;
    UnicornPedal& operator=(const UnicornPedal&) = delete;

    std::string_view emulatorName() const override { return "Unicorn"; }

  private:
    static uint32_t protection(const Area& a) {
        return UC_PROT_READ | (a.writable ? UC_PROT_WRITE : 0) | (a.executable ? UC_PROT_EXEC : 0);
    }

    void mapMemory() {
        for (int r = 0; r < regionCount; ++r) {
            const Area& a = regionArea(r);
            if (a.empty()) continue;
            // Executable areas are mapped in whole pages even when they end inside one, since
            // Unicorn cannot fetch code from callback memory. fetchOutsideCode covers the rest.
            if (a.executable || a.range.end % pageSize == 0) {
                mapHost(a);
                continue;
            }
            // A data region that ends inside a page has that page served by callbacks that know
            // its exact end; the code's last page cannot be, so fetches there are checked per
            // block.
            const uint64_t last = a.range.end / pageSize * pageSize;
            // With 4096-byte pages, a region from 0x1000 to 0x2400 has its last page at 0x2000,
            // and the page before it is mapped directly. A region that fits in one page has no
            // whole page to map, and Unicorn refuses a mapping of size 0.
            if (last > a.pages.begin)
                check(
                    uc_mem_map_ptr(uc_, a.pages.begin, last - a.pages.begin, protection(a), a.data),
                    "map memory at " + hex(a.pages.begin));
            // Filled before the mapping, because the callbacks receive this element's address and
            // find the exact end of the area through it.
            tails_[r] = {this, &a, last};
            check(uc_mmio_map(uc_, last, pageSize, &UnicornPedal::onTailRead, &tails_[r],
                              &UnicornPedal::onTailWrite, &tails_[r]),
                  "map memory at " + hex(last));
        }
        mapHost(areas()[knobArea]);
        // The run flag answers each read from the schedule; any write to it fails the call.
        check(uc_mmio_map(uc_, EmulatedLayout::runFlag, pageSize, &UnicornPedal::onFlagRead, this,
                          &UnicornPedal::onFlagWrite, this),
              "map the run flag");
        mapHost(areas()[stopArea]);
        mapHost(areas()[stackArea]);

        // Coprocessors 10 and 11 open, and the FPU enabled.
        const uint32_t cpacr = 0x00F00000, fpexc = 0x40000000, fpscr = 0;
        check(uc_reg_write(uc_, UC_ARM_REG_C1_C0_2, &cpacr), "enable the FPU coprocessors");
        check(uc_reg_write(uc_, UC_ARM_REG_FPEXC, &fpexc), "enable the FPU");
        check(uc_reg_write(uc_, UC_ARM_REG_FPSCR, &fpscr), "set the FPU to round to nearest");
    }

    // No hook watches ordinary reads and writes: any such hook sends every access of the
    // emulator down its slow path. Protections, unmapped pages and the buffer's own callbacks
    // catch what a write hook would.
    void addHooks() {
        // The handle is overwritten by the second call and not kept, as the hooks stay until the
        // engine closes.
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID,
                          reinterpret_cast<void*>(&UnicornPedal::onInvalid), this, 1, 0),
              "watch faults");
        // One of the two hooks is added, not both, since each calls countInstructions and together
        // they would count the same work twice. The per-instruction hook fires far more often and
        // so costs more.
        if (options().countEachInstruction)
            check(uc_hook_add(uc_, &h, UC_HOOK_CODE,
                              reinterpret_cast<void*>(&UnicornPedal::onInstruction), this, 1, 0),
                  "count instructions");
        else
            check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK,
                              reinterpret_cast<void*>(&UnicornPedal::onBlock), this, 1, 0),
                  "count instructions");
    }

    // Replaces the buffer's mapping after its size has changed. oldBytes is the size mapped
    // before, or 0 if there was none; the old range has to go first, because Unicorn refuses
    // overlapping mappings.
    void mapBuffer(uint32_t oldBytes) override {
        if (oldBytes != 0)
            check(uc_mem_unmap(uc_, EmulatedLayout::buffer, oldBytes), "unmap the buffer");
        // Its own callbacks, so that the lent part ends at its exact byte; a store through them
        // also costs less than one into the emulator's RAM.
        check(uc_mmio_map(uc_, EmulatedLayout::buffer,
                          areas()[bufferArea].pages.end - EmulatedLayout::buffer,
                          &UnicornPedal::onBufferRead, this, &UnicornPedal::onBufferWrite, this),
              "map the buffer");
    }

    // The position in this table is the register number that readRegister and writeRegister take:
    // 0 to 15 are the core registers with PC at 15, and 16 to 21 are S0 to S5. Reordering it would
    // silently redirect arguments and results.
    static constexpr int registerIds[] = {
        UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
        UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_S0,  UC_ARM_REG_S1,
        UC_ARM_REG_S2,  UC_ARM_REG_S3, UC_ARM_REG_S4, UC_ARM_REG_S5};

    uint32_t readRegister(int r) const override {
        uint32_t v = 0;
        uc_reg_read(uc_, registerIds[r], &v);
        return v;
    }
    void writeRegister(int r, uint32_t v) override {
        check(uc_reg_write(uc_, registerIds[r], &v), "set a register");
    }

    // Clears what one call could leave behind for the next, such as flags, a half-finished IT
    // block or a changed rounding mode.
    void resetProcessorState() override {
        uint32_t cpsr = 0;
        uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
        // The mode and the interrupt masks stay; the flags, GE bits, IT state and endianness go.
        cpsr = (cpsr & 0x000001DFu) | 0x00000020u;
        check(uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr), "reset the processor's state");
        const uint32_t fpscr = 0;
        check(uc_reg_write(uc_, UC_ARM_REG_FPSCR, &fpscr), "reset FPSCR");
        const uint64_t zero = 0;
        // S0 to S5 share storage with D0 to D2, so a float argument written before this loop would
        // be lost.
        for (int d = UC_ARM_REG_D0; d <= UC_ARM_REG_D31; ++d)
            check(uc_reg_write(uc_, d, &zero), "clear the FPU's registers");
    }

    // Zero in the end markers means that nothing has run yet in this call, so its first block is
    // not taken for a jump from the previous call. blocks_ is left alone, since the decoded code
    // is still good.
    void beforeCall() override {
        model_.reset();
        lastBlockEnd_ = 0;
        lastInstructionEnd_ = itBegin_ = itEnd_ = 0;
    }

    // Runs without a time or instruction limit; the two zeros switch both off. A run ended by halt
    // also comes back from Unicorn as UC_ERR_OK, so an empty result means that the emulator met no
    // error, not that the code reached its end.
    std::optional<std::string> execute(uint32_t address) override {
        const uc_err e = uc_emu_start(uc_, address, EmulatedLayout::stop, 0, 0);
        if (e != UC_ERR_OK) return std::string(uc_strerror(e));
        return std::nullopt;
    }

    void afterCall() override {
        if (!options().modelCycles) return;
        // onBlock notices a jump when the next block starts, and no block follows the return, so
        // its cost is added here.
        model_.branchTaken();  // the return
        setCycles(model_.cycles(), model_.unknownInstructions());
    }

    void halt() override { uc_emu_stop(uc_); }
    std::optional<uint32_t> faultAddress() const override { return readRegister(pc); }

    void check(uc_err e, const std::string& what) const {
        if (e != UC_ERR_OK)
            throw std::runtime_error("emulator: cannot " + what + ": " + uc_strerror(e));
    }

    void mapHost(const Area& a) {
        check(
            uc_mem_map_ptr(uc_, a.pages.begin, a.pages.end - a.pages.begin, protection(a), a.data),
            "map memory at " + hex(a.pages.begin));
    }

    static uint64_t onFlagRead(uc_engine*, uint64_t offset, unsigned, void* self) {
        return static_cast<UnicornPedal*>(self)->readFlag(offset);
    }

    static void onFlagWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t, void* self) {
        auto* u = static_cast<UnicornPedal*>(self);
        u->fault(u->forbiddenWrite(EmulatedLayout::runFlag + offset, size));
    }

    static uint64_t onBufferRead(uc_engine*, uint64_t offset, unsigned size, void* self) {
        return static_cast<UnicornPedal*>(self)->readBuffer(offset, size);
    }

    static void onBufferWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                              void* self) {
        static_cast<UnicornPedal*>(self)->writeBuffer(offset, size, value);
    }

    // Handles accesses to unmapped memory and those a protection forbids. Returning false tells
    // Unicorn that the access was not repaired, which ends the run with an error after fault has
    // the details.
    static bool onInvalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                          void* self) {
        auto* u = static_cast<UnicornPedal*>(self);
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        u->fault(write ? u->forbiddenWrite(address, static_cast<unsigned>(size))
                       : u->unmappedAccess(fetch ? "instruction fetch" : "read", address, size));
        return false;
    }

    // What one decoding of a block yields, kept so that later runs of the block need no decoding.
    struct Block {
        uint32_t instructions = 0;
        std::vector<InstructionTiming> timing;  // filled only when cycles are modelled
        std::optional<std::string> refusal;     // of the first instruction the pedal refuses
    };

    // The first instruction of the block the pedal refuses, with its address.
    static std::optional<std::string> refusal(const uint8_t* code, uint32_t size,
                                              uint64_t address) {
        for (uint32_t at = 0; at + 2 <= size;) {
            uint16_t first, second = 0;
            std::memcpy(&first, code + at, 2);
            const bool wide = isThumb32(first);
            // A wide instruction cut off by the end of the block is judged with a second halfword
            // of 0 instead of reading past the buffer.
            if (wide && at + 4 <= size) std::memcpy(&second, code + at + 2, 2);
            if (auto why = refusedInstruction(first, wide ? second : 0))
                return *why + " at " + hex(address + at);
            at += wide ? 4 : 2;
        }
        return std::nullopt;
    }

    // Looks a block up in two steps: a small array with one slot per group of addresses, then the
    // full map, decoding on a miss in both. onBlock runs for every block executed, so the usual
    // path is one comparison.
    const Block& block(uint64_t address, uint32_t size) {
        // The size is part of the key because the same address may be translated with another
        // length. It must stay below 65536 to keep clear of the address bits: 0x8000 with size
        // 0x1C gives 0x8000001C. Blocks 8192 bytes apart share a slot and push each other out.
        const uint64_t key = address << 16 | size;
        CacheSlot& slot = blockCache_[(address >> 1) % blockCache_.size()];
        // An unused slot has key 0, so the pointer is tested too.
        if (slot.key == key && slot.block != nullptr) return *slot.block;
        auto it = blocks_.find(key);
        if (it == blocks_.end()) {
            std::vector<uint8_t> code(size);
            Block b;
            // If the code cannot be read, the block is stored with no instructions and no refusal.
            if (uc_mem_read(uc_, address, code.data(), size) == UC_ERR_OK) {
                b.instructions = thumbInstructions(code.data(), size);
                b.refusal = refusal(code.data(), size, address);
                if (options().modelCycles) b.timing = decodeThumbBlock(code);
            }
            countTranslation(b.instructions);
            it = blocks_.emplace(key, std::move(b)).first;
        }
        // Pointers to elements of an unordered_map survive its growth, and nothing is erased from
        // blocks_, so the slots stay valid.
        slot = {key, &it->second};
        return it->second;
    }

    // The last page of a data region that ends inside it, from address.
    struct Tail {
        UnicornPedal* runner = nullptr;
        const Area* area = nullptr;
        uint64_t address = 0;
    };

    static uint64_t onTailRead(uc_engine*, uint64_t offset, unsigned size, void* tail) {
        const auto* t = static_cast<Tail*>(tail);
        const uint64_t address = t->address + offset;
        uint64_t v = 0;
        // range.end is the first address past the area. If it is 0x2402, a 2-byte read at 0x2400
        // passes and a 4-byte one faults.
        if (address + size <= t->area->range.end) {
            std::memcpy(&v, t->area->at(address), size);
        } else {
            t->runner->fault(t->runner->pastEnd("read", t->area->regionIndex, address, size));
        }
        return v;
    }

    static void onTailWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                            void* tail) {
        const auto* t = static_cast<Tail*>(tail);
        const uint64_t address = t->address + offset;
        const bool inside = address + size <= t->area->range.end;
        // A write inside the area lands here only when the area is read-only, and then the message
        // gives its size and address; otherwise it reports the end that was passed.
        if (t->area->writable && inside) {
            std::memcpy(t->area->at(address), &value, size);
            return;
        }
        const std::string what =
            inside ? "write of " + std::to_string(size) + " bytes at " + hex(address)
                   : t->runner->pastEnd("write", t->area->regionIndex, address, size);
        t->runner->fault(what + " outside the module's RAM, the stack and the buffer");
    }

    static void onBlock(uc_engine*, uint64_t address, uint32_t size, void* self) {
        auto* u = static_cast<UnicornPedal*>(self);
        // Comes before block(), so that bytes past the end of the code are neither decoded nor
        // cached.
        if (u->fetchOutsideCode(address, size)) return;
        const Block& b = u->block(address, size);
        if (b.refusal) {
            u->fault(*b.refusal);
            return;
        }
        if (u->options().modelCycles) {
            // A block that does not start where the last one ended was reached by a jump. After a
            // block at 0x100 of 8 bytes, 0x108 is a fall-through and 0x140 costs a taken branch.
            if (u->lastBlockEnd_ != 0 && address != u->lastBlockEnd_) u->model_.branchTaken();
            u->model_.issue(b.timing);
            u->lastBlockEnd_ = address + size;
        }
        // The whole block is counted on entry, and a refused block is not counted.
        u->countInstructions(b.instructions);
    }

    uint16_t halfword(uint64_t address) const {
        uint16_t hw = 0;
        uc_mem_read(uc_, address, &hw, 2);
        return hw;
    }

    // Instructions from begin up to end, decoded from the guest's code.
    uint32_t instructionsBetween(uint64_t begin, uint64_t end) const {
        uint32_t n = 0;
        for (uint64_t at = begin; at < end; ++n) at += isThumb32(halfword(at)) ? 4 : 2;
        return n;
    }

    // The code hook does not fire for an instruction of an IT block whose condition fails, though
    // the processor executes it (as no operation) and a translated block counts it: those are
    // counted when the next instruction arrives.
    static void onInstruction(uc_engine*, uint64_t address, uint32_t size, void* self) {
        auto* u = static_cast<UnicornPedal*>(self);
        if (u->fetchOutsideCode(address, size)) return;
        const uint16_t first = u->halfword(address);
        if (auto why = refusedInstruction(first, size == 4 ? u->halfword(address + 2) : 0)) {
            u->fault(*why + " at " + hex(address));
            return;
        }
        uint64_t n = 1;
        // The last instruction ended inside the IT block but this one is not next in line, so the
        // ones between were skipped. With IT at 0x100 over two 16-bit instructions, itBegin_ is
        // 0x102 and itEnd_ 0x106; if both are skipped, the next address is 0x106 and n becomes 3.
        if (u->lastInstructionEnd_ >= u->itBegin_ && u->lastInstructionEnd_ < u->itEnd_ &&
            address != u->lastInstructionEnd_) {
            // When the next address lies outside the IT block's span, the count stops at the
            // block's end and does not run on through unrelated code.
            const uint64_t end =
                address > u->lastInstructionEnd_ && address <= u->itEnd_ ? address : u->itEnd_;
            n += u->instructionsBetween(u->lastInstructionEnd_, end);
        }
        const uint16_t hw = u->halfword(address);
        // Matches the IT instruction; the same pattern with a low digit of 0 is a hint such as
        // NOP. The lowest set bit tells how many instructions follow: 0x8 gives 1, 0x4 gives 2 and
        // 0x1 gives 4.
        if (size == 2 && (hw & 0xFF00) == 0xBF00 && (hw & 0x000F) != 0) {
            const int governed = 4 - __builtin_ctz(hw & 0x000F);
            u->itBegin_ = address + 2;
            u->itEnd_ = u->itBegin_;
            // The governed instructions may be 2 or 4 bytes long, so the end is found by walking
            // them.
            for (int i = 0; i < governed; ++i)
                u->itEnd_ += isThumb32(u->halfword(u->itEnd_)) ? 4 : 2;
        }
        u->lastInstructionEnd_ = address + size;
        u->countInstructions(n);
    }

    struct CacheSlot {
        uint64_t key = 0;
        const Block* block = nullptr;
    };

    uc_engine* uc_ = nullptr;
    std::array<Tail, regionCount> tails_{};
    // Used by onInstruction alone. Equal itBegin_ and itEnd_ form an empty range, which means no
    // IT block is pending.
    uint64_t lastInstructionEnd_ = 0, itBegin_ = 0, itEnd_ = 0;
    CycleModel model_;
    uint64_t lastBlockEnd_ = 0;
    std::unordered_map<uint64_t, Block> blocks_;
    // Front of blocks_: its slots point into that map and own nothing.
    std::array<CacheSlot, 4096> blockCache_{};
};

}  // namespace

std::unique_ptr<EmulatedRunner> makeUnicornPedal(const std::string& imagePath,
                                                 const EmulatedRunnerOptions& options) {
    return std::make_unique<UnicornPedal>(imagePath, options);
}

}  // namespace kestrovaine::host::pedal
