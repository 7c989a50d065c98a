#include "host/runner/emulated_runner.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace kestrovaine::host {
namespace {

constexpr uint32_t pageSize = 0x1000;

uint32_t roundUpToPage(uint64_t n) {
    return static_cast<uint32_t>((n + pageSize - 1) / pageSize * pageSize);
}

std::string hex(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Page-aligned host memory that Unicorn maps directly, so the host sees what the guest does.
class Pages {
  public:
    Pages() = default;
    explicit Pages(uint32_t bytes) : size_(roundUpToPage(bytes == 0 ? 1 : bytes)) {
        data_ = static_cast<uint8_t*>(std::aligned_alloc(pageSize, size_));
        if (data_ == nullptr) throw std::bad_alloc();
        std::memset(data_, 0, size_);
    }
    Pages(Pages&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
    Pages& operator=(Pages&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        return *this;
    }
    ~Pages() { std::free(data_); }
    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

  private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

struct Range {
    uint64_t begin = 0, end = 0;
    bool contains(uint64_t a, uint64_t n) const { return a >= begin && a + n <= end; }
};

// Instructions in a Thumb block: a halfword whose top five bits are 0b11101, 0b11110 or 0b11111
// starts a 32-bit instruction.
uint32_t thumbInstructions(const uint8_t* code, uint32_t size) {
    uint32_t count = 0;
    for (uint32_t at = 0; at + 2 <= size; ++count) {
        uint16_t hw;
        std::memcpy(&hw, code + at, 2);
        at += (hw >> 11) >= 0x1D ? 4 : 2;
    }
    return count;
}

class Unicorn final : public EmulatedRunner {
  public:
    Unicorn(const std::string& path, const EmulatedRunnerOptions& options)
        : image_(ElfImage::fromFile(path)), options_(options) {
        check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open the ARM emulator");
        try {
            setUp();
        } catch (...) {
            uc_close(uc_);
            throw;
        }
    }

    void setUp() {
        const EmulatedRunnerOptions& options = options_;
        // The Cortex-M models lack double precision; the maximal A-profile model runs the
        // M7's Thumb-2 and VFPv5 code once its FPU is enabled.
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_MAX), "select the ARM CPU model");

        const auto& regions = image_.regions();
        std::array<std::span<uint8_t>, regionCount> memory;
        std::vector<std::pair<Range, std::string>> used;
        for (int r = 0; r < regionCount; ++r) {
            regionPages_[r] = Pages(regions[r].size);
            memory[r] = {regionPages_[r].data(), regionPages_[r].size()};
            const uint64_t b = options.bases[r];
            if (b % pageSize)
                throw std::invalid_argument(std::string("base of ") + regionNames[r] +
                                            " must be page aligned");
            if (b + regionPages_[r].size() > EmulatedLayout::knobBlock)
                throw std::invalid_argument(std::string(regionNames[r]) + " must lie below " +
                                            hex(EmulatedLayout::knobBlock));
            for (const auto& [range, name] : used)
                if (b < range.end && range.begin < b + regionPages_[r].size())
                    throw std::invalid_argument(std::string("pages of ") + regionNames[r] +
                                                " and " + name + " overlap");
            used.push_back({{b, b + regionPages_[r].size()}, regionNames[r]});
        }
        loaded_ = image_.load(options.bases, memory);
        mapHost(options.bases[code], regionPages_[code], UC_PROT_READ | UC_PROT_EXEC);
        mapHost(options.bases[constants], regionPages_[constants], UC_PROT_READ);
        mapHost(options.bases[state], regionPages_[state], UC_PROT_READ | UC_PROT_WRITE);
        stateRange_ = {options.bases[state], options.bases[state] + uint64_t{regions[state].size}};

        knobPage_ = Pages(pageSize);
        flagPage_ = Pages(pageSize);
        stopPage_ = Pages(pageSize);
        mapHost(EmulatedLayout::knobBlock, knobPage_, UC_PROT_READ);
        mapHost(EmulatedLayout::runFlag, flagPage_, UC_PROT_READ);
        // A branch-to-self, never reached: the emulator stops on arriving at the address.
        stopPage_.data()[0] = 0xFE;
        stopPage_.data()[1] = 0xE7;
        mapHost(EmulatedLayout::stop, stopPage_, UC_PROT_READ | UC_PROT_EXEC);
        check(uc_mem_map(uc_, EmulatedLayout::stackBottom, EmulatedLayout::stackSize,
                         UC_PROT_READ | UC_PROT_WRITE),
              "map the stack");
        stackRange_ = {EmulatedLayout::stackBottom,
                       uint64_t{EmulatedLayout::stackBottom} + EmulatedLayout::stackSize};

        // Coprocessors 10 and 11 open, and the FPU enabled.
        const uint32_t cpacr = 0x00F00000, fpexc = 0x40000000, fpscr = 0;
        check(uc_reg_write(uc_, UC_ARM_REG_C1_C0_2, &cpacr), "enable the FPU coprocessors");
        check(uc_reg_write(uc_, UC_ARM_REG_FPEXC, &fpexc), "enable the FPU");
        check(uc_reg_write(uc_, UC_ARM_REG_FPSCR, &fpscr), "set the FPU to round to nearest");

        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Unicorn::onWrite),
                          this, 1, 0),
              "watch writes");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&Unicorn::onFlagRead),
                          this, EmulatedLayout::runFlag, EmulatedLayout::runFlag),
              "watch the run flag");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID,
                          reinterpret_cast<void*>(&Unicorn::onInvalid), this, 1, 0),
              "watch faults");
        if (options.countEachInstruction)
            check(uc_hook_add(uc_, &h, UC_HOOK_CODE,
                              reinterpret_cast<void*>(&Unicorn::onInstruction), this, 1, 0),
                  "count instructions");
        else
            check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Unicorn::onBlock),
                              this, 1, 0),
                  "count instructions");
    }

    ~Unicorn() override {
        if (uc_ != nullptr) uc_close(uc_);
    }
    Unicorn(const Unicorn&) = delete;
    Unicorn& operator=(const Unicorn&) = delete;

    ModuleInfo info() const override {
        return {loaded_.descriptor.algorithmId, loaded_.descriptor.name};
    }

    void init(const KnobParams& knobs) override {
        writeKnobs(knobs);
        const uint32_t args[] = {EmulatedLayout::knobBlock};
        run(loaded_.descriptor.initEntry, args, 0, "KestrovaineInit");
    }

    void process(std::span<float> frames, const KnobParams& knobs, const RunFlagSchedule& flag,
                 uint32_t unused) override {
        if (frames.size() % 2 != 0) throw std::invalid_argument("frames must hold whole frames");
        const auto frameCount = static_cast<uint32_t>(frames.size() / 2);
        const uint32_t bytes = static_cast<uint32_t>(frames.size_bytes());
        std::span<uint8_t> guest = guestBuffer(bytes);
        if (bytes != 0) std::memcpy(guest.data(), frames.data(), bytes);
        writeKnobs(knobs);
        schedule_ = flag;
        flagReads_ = 0;
        flagPage_.data()[0] = flag.readsNonZero(0) ? 1 : 0;
        const uint32_t args[] = {EmulatedLayout::buffer, frameCount, EmulatedLayout::knobBlock,
                                 unused, EmulatedLayout::runFlag};
        run(loaded_.descriptor.processEntry, args, bytes, "KestrovaineProcess");
        if (bytes != 0) std::memcpy(frames.data(), guest.data(), bytes);
        lastReads_ = flagReads_;
    }

    std::optional<uint32_t> lastFlagReads() const override { return lastReads_; }

    const ElfImage& image() const override { return image_; }
    const LoadedImage& loaded() const override { return loaded_; }
    uint64_t lastInstructionCount() const override { return instructions_; }
    uint32_t lastStackBytes() const override { return stackBytes_; }

    uint32_t call(uint32_t address, std::span<const uint32_t> args,
                  uint32_t writableBufferBytes) override {
        if (args.size() > 5) throw std::invalid_argument("at most five arguments");
        if (writableBufferBytes > bufferPages_.size())
            throw std::invalid_argument(
                "the writable part of the buffer exceeds the mapped buffer");
        return run(address, args, writableBufferBytes, "routine at " + hex(address));
    }

    float callFloat(uint32_t address, float argument, std::span<const uint32_t> args,
                    uint32_t writableBufferBytes) override {
        if (args.size() > 4) throw std::invalid_argument("at most four word arguments");
        if (writableBufferBytes > bufferPages_.size())
            throw std::invalid_argument(
                "the writable part of the buffer exceeds the mapped buffer");
        uint32_t word;
        std::memcpy(&word, &argument, 4);
        writeReg(UC_ARM_REG_S0, word);
        run(address, args, writableBufferBytes, "routine at " + hex(address));
        word = readReg(UC_ARM_REG_S0);
        float result;
        std::memcpy(&result, &word, 4);
        return result;
    }

    std::span<uint8_t> guestBuffer(uint32_t bytes) override {
        if (bytes > bufferPages_.size()) {
            if (bufferPages_.size() != 0)
                check(uc_mem_unmap(uc_, EmulatedLayout::buffer, bufferPages_.size()),
                      "unmap the buffer");
            bufferPages_ = Pages(bytes);
            mapHost(EmulatedLayout::buffer, bufferPages_, UC_PROT_READ | UC_PROT_WRITE);
        }
        return {bufferPages_.data(), bytes};
    }

  private:
    void check(uc_err e, const std::string& what) const {
        if (e != UC_ERR_OK)
            throw std::runtime_error("emulator: cannot " + what + ": " + uc_strerror(e));
    }

    void mapHost(uint64_t address, Pages& pages, uint32_t prot) {
        check(uc_mem_map_ptr(uc_, address, pages.size(), prot, pages.data()),
              "map memory at " + hex(address));
    }

    void writeKnobs(const KnobParams& knobs) {
        std::memcpy(knobPage_.data(), &knobs, sizeof knobs);
    }

    uint32_t readReg(int reg) const {
        uint32_t v = 0;
        uc_reg_read(uc_, reg, &v);
        return v;
    }
    void writeReg(int reg, uint32_t v) { check(uc_reg_write(uc_, reg, &v), "set a register"); }

    uint32_t run(uint32_t address, std::span<const uint32_t> args, uint32_t writableBufferBytes,
                 const std::string& what) {
        bufferRange_ = {EmulatedLayout::buffer,
                        uint64_t{EmulatedLayout::buffer} + writableBufferBytes};
        violation_.reset();
        instructions_ = 0;
        lastInstructionEnd_ = itBegin_ = itEnd_ = 0;
        const uint32_t top = EmulatedLayout::stackBottom + EmulatedLayout::stackSize;
        uint32_t sp = top;
        if (args.size() == 5) {
            sp -= 8;  // the fifth word on the stack, which stays 8-byte aligned
            check(uc_mem_write(uc_, sp, &args[4], 4), "write the fifth argument");
        }
        static constexpr int argRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                                          UC_ARM_REG_R3};
        for (size_t i = 0; i < 4; ++i) writeReg(argRegs[i], i < args.size() ? args[i] : 0);
        // Callee-saved registers get recognisable values that must survive the call.
        static constexpr int saved[] = {UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,
                                        UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                        UC_ARM_REG_R10, UC_ARM_REG_R11};
        for (size_t i = 0; i < std::size(saved); ++i)
            writeReg(saved[i], 0x5A5A0000u + static_cast<uint32_t>(i));
        writeReg(UC_ARM_REG_SP, sp);
        writeReg(UC_ARM_REG_LR, EmulatedLayout::stop | 1);
        stackLow_ = top;
        const uc_err e = uc_emu_start(uc_, address, EmulatedLayout::stop, 0, 0);
        stackBytes_ = static_cast<uint32_t>(top - stackLow_);
        const uint32_t pc = readReg(UC_ARM_REG_PC);
        if (violation_) throw std::runtime_error(what + " failed: " + *violation_);
        if (e != UC_ERR_OK)
            throw std::runtime_error(what + " failed at pc " + hex(pc) + ": " + uc_strerror(e));
        if (pc != EmulatedLayout::stop)
            throw std::runtime_error(what + " stopped at pc " + hex(pc) + " without returning");
        if (readReg(UC_ARM_REG_SP) != sp)
            throw std::runtime_error(what + " returned with a different stack pointer");
        for (size_t i = 0; i < std::size(saved); ++i)
            if (readReg(saved[i]) != 0x5A5A0000u + i)
                throw std::runtime_error(what + " did not preserve callee-saved register r" +
                                         std::to_string(4 + i));
        return readReg(UC_ARM_REG_R0);
    }

    void fault(const std::string& message) {
        if (!violation_) violation_ = message + " (pc " + hex(readReg(UC_ARM_REG_PC)) + ")";
        uc_emu_stop(uc_);
    }

    void countInstructions(uint64_t n) {
        instructions_ += n;
        if (instructions_ > options_.instructionLimit)
            fault("no return within " + std::to_string(options_.instructionLimit) +
                  " instructions");
    }

    static void onWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self) {
        auto* u = static_cast<Unicorn*>(self);
        const auto n = static_cast<uint64_t>(size);
        if (u->stackRange_.contains(address, n)) {
            u->stackLow_ = std::min(u->stackLow_, address);
            return;
        }
        if (u->stateRange_.contains(address, n) || u->bufferRange_.contains(address, n)) return;
        u->fault("write of " + std::to_string(size) + " bytes at " + hex(address) +
                 " outside the module's RAM, the stack and the buffer");
    }

    // Runs before the load fetches the byte, so the value set here is the one this read sees.
    static void onFlagRead(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* self) {
        auto* u = static_cast<Unicorn*>(self);
        u->flagPage_.data()[0] = u->schedule_.readsNonZero(u->flagReads_) ? 1 : 0;
        ++u->flagReads_;
    }

    static bool onInvalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                          void* self) {
        auto* u = static_cast<Unicorn*>(self);
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        u->fault(std::string(write   ? "write"
                             : fetch ? "instruction fetch"
                                     : "read") +
                 " of " + std::to_string(size) + " bytes at " + hex(address) +
                 " outside mapped memory or against its protection");
        return false;
    }

    static void onBlock(uc_engine*, uint64_t address, uint32_t size, void* self) {
        auto* u = static_cast<Unicorn*>(self);
        auto it = u->blockInstructions_.find(address);
        if (it == u->blockInstructions_.end()) {
            std::vector<uint8_t> code(size);
            if (uc_mem_read(u->uc_, address, code.data(), size) != UC_ERR_OK) return;
            it = u->blockInstructions_.emplace(address, thumbInstructions(code.data(), size)).first;
        }
        u->countInstructions(it->second);
    }

    uint16_t halfword(uint64_t address) const {
        uint16_t hw = 0;
        uc_mem_read(uc_, address, &hw, 2);
        return hw;
    }

    // Instructions from begin up to end, decoded from the guest's code.
    uint32_t instructionsBetween(uint64_t begin, uint64_t end) const {
        uint32_t n = 0;
        for (uint64_t at = begin; at < end; ++n) at += (halfword(at) >> 11) >= 0x1D ? 4 : 2;
        return n;
    }

    // The code hook does not fire for an instruction of an IT block whose condition fails, though
    // the processor executes it (as no operation) and a translated block counts it: those are
    // counted when the next instruction arrives.
    static void onInstruction(uc_engine*, uint64_t address, uint32_t size, void* self) {
        auto* u = static_cast<Unicorn*>(self);
        uint64_t n = 1;
        if (u->lastInstructionEnd_ >= u->itBegin_ && u->lastInstructionEnd_ < u->itEnd_ &&
            address != u->lastInstructionEnd_) {
            const uint64_t end =
                address > u->lastInstructionEnd_ && address <= u->itEnd_ ? address : u->itEnd_;
            n += u->instructionsBetween(u->lastInstructionEnd_, end);
        }
        const uint16_t hw = u->halfword(address);
        if (size == 2 && (hw & 0xFF00) == 0xBF00 && (hw & 0x000F) != 0) {
            const int governed = 4 - __builtin_ctz(hw & 0x000F);
            u->itBegin_ = address + 2;
            u->itEnd_ = u->itBegin_;
            for (int i = 0; i < governed; ++i)
                u->itEnd_ += (u->halfword(u->itEnd_) >> 11) >= 0x1D ? 4 : 2;
        }
        u->lastInstructionEnd_ = address + size;
        u->countInstructions(n);
    }

    ElfImage image_;
    EmulatedRunnerOptions options_;
    LoadedImage loaded_;
    uc_engine* uc_ = nullptr;
    std::array<Pages, regionCount> regionPages_;
    Pages knobPage_, flagPage_, stopPage_, bufferPages_;
    Range stateRange_, stackRange_, bufferRange_;
    RunFlagSchedule schedule_;
    uint32_t flagReads_ = 0;
    std::optional<uint32_t> lastReads_;
    std::optional<std::string> violation_;
    uint64_t instructions_ = 0;
    uint64_t stackLow_ = 0;
    uint32_t stackBytes_ = 0;
    uint64_t lastInstructionEnd_ = 0, itBegin_ = 0, itEnd_ = 0;
    std::unordered_map<uint64_t, uint32_t> blockInstructions_;
};

}  // namespace

std::unique_ptr<EmulatedRunner> makeEmulatedRunner(const std::string& imagePath,
                                                   const EmulatedRunnerOptions& options) {
    return std::make_unique<Unicorn>(imagePath, options);
}

}  // namespace kestrovaine::host
