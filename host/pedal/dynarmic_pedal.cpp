#include <dynarmic/interface/A32/a32.h>
#include <dynarmic/interface/A32/config.h>
#include <dynarmic/interface/A32/coprocessor.h>
#include <dynarmic/interface/exclusive_monitor.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/pedal/cycle_model.h"
#include "host/pedal/emulated_pedal.h"

// The pedal on Dynarmic, which translates each block of the image's Thumb code into host code
// once. Memory the module may both read and write in whole pages (the stack, and the pages of its
// RAM that hold nothing else) is handed to the translated code as host pointers through the page
// table; every other access goes through the callbacks below, which know each area's exact ends
// and what the module may write. An access that straddles two pages also takes the callbacks.

namespace kestrovaine::host::pedal {
namespace {

using Dynarmic::A32::Exception;
using Dynarmic::A32::UserConfig;
using PageTable = std::array<uint8_t*, UserConfig::NUM_PAGE_TABLE_ENTRIES>;
static_assert(UserConfig::PAGE_BITS == 12 && (1u << UserConfig::PAGE_BITS) == pageSize);

// What stands at each coprocessor number: the pedal has none beside the FPU, whose instructions
// Dynarmic translates itself. Each coprocessor instruction compiles to a call that fails the
// module's call when it runs (a coprocessor that refuses one instead makes Dynarmic abort).
class NoCoprocessor final : public Dynarmic::A32::Coprocessor {
    using CoprocReg = Dynarmic::A32::CoprocReg;

  public:
    using Refuse = void (*)(void* pedal, unsigned coprocessor);
    NoCoprocessor(void* pedal, unsigned number, Refuse refuse)
        : pedal_(pedal), number_(number), refuse_(refuse) {}

    std::optional<Callback> CompileInternalOperation(bool, unsigned, CoprocReg, CoprocReg,
                                                     CoprocReg, unsigned) override {
        return callback();
    }
    CallbackOrAccessOneWord CompileSendOneWord(bool, unsigned, CoprocReg, CoprocReg,
                                               unsigned) override {
        return callback();
    }
    CallbackOrAccessTwoWords CompileSendTwoWords(bool, unsigned, CoprocReg) override {
        return callback();
    }
    CallbackOrAccessOneWord CompileGetOneWord(bool, unsigned, CoprocReg, CoprocReg,
                                              unsigned) override {
        return callback();
    }
    CallbackOrAccessTwoWords CompileGetTwoWords(bool, unsigned, CoprocReg) override {
        return callback();
    }
    std::optional<Callback> CompileLoadWords(bool, bool, CoprocReg,
                                             std::optional<uint8_t>) override {
        return callback();
    }
    std::optional<Callback> CompileStoreWords(bool, bool, CoprocReg,
                                              std::optional<uint8_t>) override {
        return callback();
    }

  private:
    Callback callback() { return {&NoCoprocessor::run, this}; }
    static uint64_t run(void* self, uint32_t, uint32_t) {
        const auto* c = static_cast<NoCoprocessor*>(self);
        c->refuse_(c->pedal_, c->number_);
        return 0;
    }

    void* pedal_;
    unsigned number_;
    Refuse refuse_;
};

class DynarmicPedal final : public EmulatedPedal, private Dynarmic::A32::UserCallbacks {
  public:
    DynarmicPedal(const std::string& path, const EmulatedRunnerOptions& options)
        : EmulatedPedal(path, options),
          pageTable_(static_cast<PageTable*>(std::calloc(1, sizeof(PageTable)))) {
        if (pageTable_ == nullptr) throw std::bad_alloc();
        mapPages();
        UserConfig config;
        config.callbacks = this;
        config.page_table = pageTable_.get();
        config.detect_misaligned_access_via_page_table = 16 | 32 | 64;
        config.only_detect_misalignment_via_page_table_on_page_boundary = true;
        // A fault stops the call at the access, as the pedal's bus fault would.
        config.check_halt_on_memory_access = true;
        config.code_cache_size = 16u << 20;
        // The fast dispatcher jumps from one indirect branch's block to the next without looking
        // at the instruction budget, so a loop of indirect branches would never end; through the
        // ordinary dispatcher every such jump counts.
        config.optimizations &= ~Dynarmic::OptimizationFlag::FastDispatch;
        // LDREX and STREX need a monitor, though the pedal's one core never loses its reservation
        // to another.
        config.global_monitor = &monitor_;
        for (unsigned n = 0; n < config.coprocessors.size(); ++n)
            config.coprocessors[n] =
                std::make_shared<NoCoprocessor>(this, n, &DynarmicPedal::refuseCoprocessor);
        jit_ = std::make_unique<Dynarmic::A32::Jit>(config);
    }

    std::string_view emulatorName() const override { return "Dynarmic"; }

  private:
    struct FreePageTable {
        void operator()(PageTable* p) const { std::free(p); }
    };

    // Every page of the module's RAM that does not reach past its end, its first included: the
    // bytes before its start there go unchecked, as on Unicorn, but the RAM, smaller than a page,
    // is then reached directly wherever it ends on a page boundary. Then the stack's pages.
    void mapPages() {
        const Area& ram = regionArea(state);
        for (uint64_t page = ram.pages.begin; page + pageSize <= ram.range.end; page += pageSize)
            (*pageTable_)[page / pageSize] = ram.at(page);
        const Area& stack = areas()[stackArea];
        for (uint64_t page = stack.pages.begin; page < stack.pages.end; page += pageSize)
            (*pageTable_)[page / pageSize] = stack.at(page);
    }

    // The callbacks find the buffer in areas().
    void mapBuffer(uint32_t) override {}

    uint32_t readRegister(int r) const override {
        return r >= s0 ? jit_->ExtRegs()[static_cast<size_t>(r - s0)]
                       : jit_->Regs()[static_cast<size_t>(r)];
    }
    void writeRegister(int r, uint32_t value) override {
        if (r >= s0)
            jit_->ExtRegs()[static_cast<size_t>(r - s0)] = value;
        else
            jit_->Regs()[static_cast<size_t>(r)] = value;
    }

    void resetProcessorState() override {
        jit_->SetCpsr(0x00000030);  // Thumb state in user mode
        jit_->SetFpscr(0);
        jit_->ExtRegs().fill(0);
    }

    std::optional<std::string> execute(uint32_t address) override {
        returned_ = false;
        jit_->Regs()[pc] = address & ~1u;
        jit_->ClearHalt();
        jit_->Run();
        if (returned_) uncountStop();
        if (!returned_ && !faulted() && instructionsLeft() == 0) fault(budgetExceeded());
        return std::nullopt;
    }

    void halt() override { jit_->HaltExecution(); }
    // Within a block the translated code does not keep the guest's pc.
    std::optional<uint32_t> faultAddress() const override { return std::nullopt; }

    uint64_t read(uint32_t address, unsigned size) {
        const Area* a = areaOf(address, size);
        if (a == nullptr) {
            fault(unmappedAccess("read", address, static_cast<int>(size)));
            return 0;
        }
        const uint64_t offset = address - a->range.begin;
        if (a->kind == Area::flag) return readFlag(offset);
        if (a->kind == Area::buffer) return readBuffer(offset, size);
        uint64_t v = 0;
        std::memcpy(&v, a->at(address), size);
        return v;
    }

    void write(uint32_t address, unsigned size, uint64_t value) {
        const Area* a = areaOf(address, size);
        if (a == nullptr || !a->writable) {
            fault(forbiddenWrite(address, size));
            return;
        }
        if (a->kind == Area::buffer) {
            writeBuffer(address - a->range.begin, size, value);
            return;
        }
        std::memcpy(a->at(address), &value, size);
    }

    uint8_t MemoryRead8(uint32_t a) override { return static_cast<uint8_t>(read(a, 1)); }
    uint16_t MemoryRead16(uint32_t a) override { return static_cast<uint16_t>(read(a, 2)); }
    uint32_t MemoryRead32(uint32_t a) override { return static_cast<uint32_t>(read(a, 4)); }
    uint64_t MemoryRead64(uint32_t a) override { return read(a, 8); }
    void MemoryWrite8(uint32_t a, uint8_t v) override { write(a, 1, v); }
    void MemoryWrite16(uint32_t a, uint16_t v) override { write(a, 2, v); }
    void MemoryWrite32(uint32_t a, uint32_t v) override { write(a, 4, v); }
    void MemoryWrite64(uint32_t a, uint64_t v) override { write(a, 8, v); }
    template <typename T>
    bool writeExclusive(uint32_t a, T value, T expected) {
        if (static_cast<T>(read(a, sizeof(T))) != expected) return false;
        write(a, sizeof(T), value);
        return !faulted();
    }
    bool MemoryWriteExclusive8(uint32_t a, uint8_t v, uint8_t e) override {
        return writeExclusive(a, v, e);
    }
    bool MemoryWriteExclusive16(uint32_t a, uint16_t v, uint16_t e) override {
        return writeExclusive(a, v, e);
    }
    bool MemoryWriteExclusive32(uint32_t a, uint32_t v, uint32_t e) override {
        return writeExclusive(a, v, e);
    }
    bool MemoryWriteExclusive64(uint32_t a, uint64_t v, uint64_t e) override {
        return writeExclusive(a, v, e);
    }

    // The code and the constants never change while the pedal runs, so the translated code may
    // take what it loads from them as constants.
    bool IsReadOnlyMemory(uint32_t address) override {
        for (const int r : {code, constants})
            if (regionArea(r).range.holds(address, 8)) return true;
        return false;
    }

    // Code comes from the code region's pages and the stop page only; the words that hold the
    // region's first and last halfwords may reach past its ends, which GetTicksForCode checks per
    // instruction. Addresses are widened to 64 bits before any sum, so that a word fetched at
    // 0xFFFFFFFC does not wrap round to the bottom of the map.
    std::optional<uint32_t> MemoryReadCode(uint32_t fetched) override {
        const uint64_t address = fetched;
        const Range& c = regionArea(code).range;
        if (!regionArea(code).empty() && address + 4 > c.begin && address < c.end)
            return shownToTranslator(
                address, codeHalfword(address) | uint32_t{codeHalfword(address + 2)} << 16);
        const Area& stop = areas()[stopArea];
        if (stop.range.holds(address, 4)) {
            uint32_t word;
            std::memcpy(&word, stop.at(address), 4);
            return word;
        }
        return std::nullopt;
    }

    uint16_t codeHalfword(uint64_t address) const {
        uint16_t hw = 0;
        const Area& c = regionArea(code);
        if (c.pages.holds(address, 2)) std::memcpy(&hw, c.at(address), 2);
        return hw;
    }

    // Dynarmic's translator stops the whole program, instead of raising an exception, on some
    // coprocessor transfers that name the pc, where the architecture leaves the result
    // unpredictable: an LDC or STC writing its address back to it, an MCRR or MRRC naming it (for
    // the FPU's coprocessors too, when its own decoder does not take the encoding). No compiler
    // emits them, but a hostile image may hold them. The translator reads a block's instructions
    // in turn from the pc the block starts at, which the JIT holds while it translates, so the
    // instructions that begin in each word it reads are known; such an instruction is shown to it
    // as a permanently undefined one (UDF), which fails the call when it is reached.
    uint32_t shownToTranslator(uint64_t address, uint32_t word) const {
        uint64_t at = jit_->Regs()[pc];
        if (at >= address + 4) return word;
        while (at < address + 4) {
            const uint16_t first = codeHalfword(at);
            const bool wide = isThumb32(first);
            if (wide && at >= address && namesPc(first, codeHalfword(at + 2))) {
                const uint32_t shift = static_cast<uint32_t>(at - address) * 8;
                word = (word & ~(0xFFFFu << shift)) | (uint32_t{0xDE00} << shift);
            }
            at += wide ? 4 : 2;
        }
        return word;
    }

    static bool namesPc(uint16_t first, uint16_t second) {
        const bool loadStore = (first & 0xEE00) == 0xEC00 && (first & 0x01A0) != 0;  // LDC, STC
        const bool twoRegisters = (first & 0xEFE0) == 0xEC40;                        // MCRR, MRRC
        const bool baseIsPc = (first & 0x000F) == 0xF;
        const bool writeBack = (first & 0x0020) != 0;
        return (loadStore && writeBack && baseIsPc) ||
               (twoRegisters && (baseIsPc || (second >> 12) == 0xF));
    }

    // Called once for each instruction as its block is translated, which happens as the block is
    // first reached.
    uint64_t GetTicksForCode(bool thumb, uint32_t fetched, uint32_t instruction) override {
        const uint64_t address = fetched;
        countTranslation();
        if (!thumb) {
            fault("a switch to ARM state, which the Cortex-M7 does not have, at " + hex(address));
            return 1;
        }
        // A 32-bit instruction comes with its first halfword in the upper half.
        const uint32_t bytes = instruction > 0xFFFF ? 4 : 2;
        if (auto why = refusedInstruction(
                static_cast<uint16_t>(bytes == 4 ? instruction >> 16 : instruction),
                static_cast<uint16_t>(bytes == 4 ? instruction : 0)))
            fault(*why + " at " + hex(address));
        fetchOutsideCode(address, bytes);
        return 1;
    }

    void CallSVC(uint32_t) override {
        if (jit_->Regs()[pc] == EmulatedLayout::stop + 2) {
            jit_->Regs()[pc] = EmulatedLayout::stop;
            returned_ = true;
            halt();
            return;
        }
        fault("an SVC at " + hex(jit_->Regs()[pc] - 2) + ", which the pedal does not serve");
    }

    void ExceptionRaised(uint32_t address, Exception exception) override {
        switch (exception) {
            case Exception::NoExecuteFault:
                fault(unmappedAccess("instruction fetch", address, 2));
                return;
            case Exception::UndefinedInstruction:
            case Exception::DecodeError:
                fault("an undefined instruction at " + hex(address));
                return;
            case Exception::UnpredictableInstruction:
                fault("an instruction whose behaviour is unpredictable at " + hex(address));
                return;
            case Exception::Breakpoint:
                fault("a breakpoint at " + hex(address));
                return;
            default:
                // The hints (WFI, SEV, preloads and the like) do nothing here.
                return;
        }
    }

    void InterpreterFallback(uint32_t address, size_t) override {
        fault("an instruction the emulator does not translate at " + hex(address));
    }

    static void refuseCoprocessor(void* self, unsigned number) {
        auto* p = static_cast<DynarmicPedal*>(self);
        p->fault("an instruction for coprocessor " + std::to_string(number) +
                 ", which the pedal does not have");
    }

    void AddTicks(uint64_t ticks) override { countInstructions(ticks); }
    uint64_t GetTicksRemaining() override { return instructionsLeft(); }

    std::unique_ptr<PageTable, FreePageTable> pageTable_;
    Dynarmic::ExclusiveMonitor monitor_{1};
    std::unique_ptr<Dynarmic::A32::Jit> jit_;
    bool returned_ = false;
};

}  // namespace

std::unique_ptr<EmulatedRunner> makeDynarmicPedal(const std::string& imagePath,
                                                  const EmulatedRunnerOptions& options) {
    return std::make_unique<DynarmicPedal>(imagePath, options);
}

}  // namespace kestrovaine::host::pedal
