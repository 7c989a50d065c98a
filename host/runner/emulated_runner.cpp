/*
 * Runs an ARM module from an ELF image inside Unicorn and hands its results back to the host.
 * Construction places the image's regions, maps them with the knob, stop, flag and stack pages,
 * and installs the hooks. Each call then goes through run, which resets the per-call counters,
 * sets up registers and stack, starts the emulator and checks how it came back. Callbacks serve
 * the flag, the buffer and partly used pages while the module runs; they record the first
 * violation and stop the emulator, and run turns it into an exception afterwards.
 */
#include "host/runner/emulated_runner.h"

#include <unicorn/unicorn.h>

#include "host/runner/cycle_model.h"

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

// Gives 0x1000 for 1 and for 0x1000, 0x2000 for 0x1001, and 0 for 0, so a caller that needs at
// least one page must ask for at least one byte.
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
    // Declaring the move operations removes the copying ones, so each allocation has a single
    // owner. A default-constructed object has size 0, which guestBuffer reads as no buffer mapped
    // yet.
    Pages() = default;
    // A request for no bytes still gets one page, so data() is never null after this constructor
    // and the size is one Unicorn accepts for a mapping.
    explicit Pages(uint32_t bytes) : size_(roundUpToPage(bytes == 0 ? 1 : bytes)) {
        // aligned_alloc wants a size that is a multiple of the alignment, which the rounding above
        // ensures.
        data_ = static_cast<uint8_t*>(std::aligned_alloc(pageSize, size_));
        if (data_ == nullptr) throw std::bad_alloc();
        std::memset(data_, 0, size_);
    }
    Pages(Pages&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
    // The swap hands the old memory to the temporary on the right, which frees it when the
    // statement ends. Pages that Unicorn still maps must therefore not be assigned over, or the
    // engine keeps a pointer to freed memory.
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

// Half-open span of guest addresses: end is the first address outside. The 64-bit fields let sums
// of address and size be compared without wrapping at 32 bits.
struct Range {
    uint64_t begin = 0, end = 0;
};

// Instructions in a Thumb block: a halfword whose top five bits are 0b11101, 0b11110 or 0b11111
// starts a 32-bit instruction.
uint32_t thumbInstructions(const uint8_t* code, uint32_t size) {
    // A six-byte block of 0xBF00 followed by a 32-bit instruction starting with 0xF000 counts 2:
    // 0xBF00 >> 11 is 0x17, a step of two bytes, and 0xF000 >> 11 is 0x1E, a step of four.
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
    // The image is read before the engine is opened, so an exception from reading it leaves no
    // engine to close.
    Unicorn(const std::string& path, const EmulatedRunnerOptions& options)
        : image_(ElfImage::fromFile(path)), options_(options) {
        check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open the ARM emulator");
        try {
            setUp();
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the engine is
            // closed here, while the pages it may already map are still alive.
            uc_close(uc_);
            throw;
        }
    }

    // The order matters: the CPU model is chosen before anything else uses the engine, the regions
    // are mapped before the fixed pages, and the hooks come last, ready for the first run.
    void setUp() {
        const EmulatedRunnerOptions& options = options_;
        // The Cortex-M models lack double precision; the maximal A-profile model runs the
        // M7's Thumb-2 and VFPv5 code once its FPU is enabled.
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_MAX), "select the ARM CPU model");

        try {
            // Bases given by the caller are final, and an ImageError with them reaches the caller.
            // The bases derived here are only a first choice: they make accesses just past a
            // region hit unmapped memory, and are dropped for the plain slots if the image cannot
            // be loaded there.
            mapRegions(options.bases ? *options.bases : endAlignedBases());
        } catch (const ImageError&) {
            // MOVW/MOVT pairs need each region's base to keep its link address's low 16 bits,
            // which the page-aligned slots do.
            if (options.bases) throw;
            mapRegions(regionSlots);
        }
        knobPage_ = Pages(pageSize);
        stopPage_ = Pages(pageSize);
        stackPages_ = Pages(EmulatedLayout::stackSize);
        // The first call measures its stack depth against this paint, so the whole stack must
        // carry it before anything runs.
        std::memset(stackPages_.data(), stackPaint, stackPages_.size());
        // Read-only for the guest alone: the host goes on writing the knobs through knobPage_
        // between calls.
        mapHost(EmulatedLayout::knobBlock, knobPage_, UC_PROT_READ);
        // The run flag answers each read from the schedule; any write to it fails the call.
        check(uc_mmio_map(uc_, EmulatedLayout::runFlag, pageSize, &Unicorn::onFlagRead, this,
                          &Unicorn::onFlagWrite, this),
              "map the run flag");
        // A branch-to-self, never reached: the emulator stops on arriving at the address.
        stopPage_.data()[0] = 0xFE;
        // Stored low byte first, the two bytes form the Thumb halfword 0xE7FE.
        stopPage_.data()[1] = 0xE7;
        mapHost(EmulatedLayout::stop, stopPage_, UC_PROT_READ | UC_PROT_EXEC);
        mapHost(EmulatedLayout::stackBottom, stackPages_, UC_PROT_READ | UC_PROT_WRITE);

        // Coprocessors 10 and 11 open, and the FPU enabled.
        const uint32_t cpacr = 0x00F00000, fpexc = 0x40000000, fpscr = 0;
        check(uc_reg_write(uc_, UC_ARM_REG_C1_C0_2, &cpacr), "enable the FPU coprocessors");
        check(uc_reg_write(uc_, UC_ARM_REG_FPEXC, &fpexc), "enable the FPU");
        // Zero also leaves flush-to-zero and default-NaN off, so denormal results are kept.
        check(uc_reg_write(uc_, UC_ARM_REG_FPSCR, &fpscr), "set the FPU to round to nearest");

        // No hook watches ordinary reads and writes: any such hook sends every access of the
        // emulator down its slow path. Protections, unmapped pages and the buffer's own
        // callbacks catch what a write hook would.
        uc_hook h;
        // A begin of 1 above an end of 0 tells Unicorn to watch all addresses. The handles in h
        // are not kept, since the hooks stay until the engine is closed.
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID,
                          reinterpret_cast<void*>(&Unicorn::onInvalid), this, 1, 0),
              "watch faults");
        // Just one of the two counting hooks is installed. Only onBlock feeds the cycle model, so
        // cycle figures need countEachInstruction off.
        if (options.countEachInstruction)
            check(uc_hook_add(uc_, &h, UC_HOOK_CODE,
                              reinterpret_cast<void*>(&Unicorn::onInstruction), this, 1, 0),
                  "count instructions");
        else
            check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Unicorn::onBlock),
                              this, 1, 0),
                  "count instructions");
    }

    // Loads the image at the bases and maps its regions; on an ImageError nothing is mapped.
    void mapRegions(const RegionBases& bases) {
        // The first loop allocates and checks the placement, the load fills the memory, and only
        // the second loop touches the engine. This order lets setUp call again with other bases
        // after an ImageError; a placement refused with invalid_argument is not retried.
        const auto& regions = image_.regions();
        std::array<std::span<uint8_t>, regionCount> memory;
        std::vector<std::pair<Range, std::string>> used;
        for (int r = 0; r < regionCount; ++r) {
            const uint64_t b = bases[r];
            const uint64_t first = b / pageSize * pageSize;
            const uint64_t end = b + regions[r].size;
            if (roundUpToPage(end) > EmulatedLayout::knobBlock)
                throw std::invalid_argument(std::string(regionNames[r]) + " must lie below " +
                                            hex(EmulatedLayout::knobBlock));
            regionFirstPage_[r] = first;
            // The pages run from the page holding the base to the end of the page holding the last
            // byte. Base 0x280DCC with size 0x1000 ends at 0x281DCC and takes two pages, from
            // 0x280000 to 0x282000.
            regionPages_[r] = Pages(static_cast<uint32_t>(roundUpToPage(end) - first));
            // The loader sees only the region's own bytes, starting at the base's offset into its
            // first page.
            memory[r] = {regionPages_[r].data() + (b - first), regions[r].size};
            const Range pages{first, first + regionPages_[r].size()};
            // Overlap is judged by whole pages, because mapping and protection work per page: two
            // regions that share a page are refused even if their bytes do not meet. An empty
            // region still claims a page here.
            for (const auto& [range, name] : used)
                if (pages.begin < range.end && range.begin < pages.end)
                    throw std::invalid_argument(std::string("pages of ") + regionNames[r] +
                                                " and " + name + " overlap");
            used.push_back({pages, regionNames[r]});
            regionRange_[r] = {b, end};
        }
        loaded_ = image_.load(bases, memory);
        // Indexed by region number. No region is both writable and executable, which block relies
        // on when it keeps decoded code.
        static constexpr uint32_t protection[regionCount] = {
            UC_PROT_READ | UC_PROT_EXEC, UC_PROT_READ, UC_PROT_READ | UC_PROT_WRITE};
        for (int r = 0; r < regionCount; ++r) {
            // An empty region has host pages but is never mapped, so an access at its base faults.
            if (regions[r].size == 0) continue;
            const uint64_t first = regionFirstPage_[r], end = regionRange_[r].end;
            if (r == code || end % pageSize == 0) {
                mapHost(first, regionPages_[r], protection[r]);
                continue;
            }
            // A data region that ends inside a page has that page served by callbacks that know
            // its exact end; the code's last page cannot be, so fetches there are checked per
            // block.
            const uint64_t last = end / pageSize * pageSize;
            // An end of 0x281234 in a region whose first page is 0x280000 gives last = 0x281000:
            // one page is mapped as memory and the other served by callbacks for its first 0x234
            // bytes. If the region ends inside its first page, last equals first and there is no
            // memory to map.
            if (last > first)
                check(
                    uc_mem_map_ptr(uc_, first, last - first, protection[r], regionPages_[r].data()),
                    "map memory at " + hex(first));
            // Unicorn keeps the address of this element for the callbacks, so it lives in a member
            // array whose elements do not move.
            tails_[r] = {this, r, regionPages_[r].data() + (last - first), last,
                         static_cast<uint32_t>(end - last)};
            check(uc_mmio_map(uc_, last, pageSize, &Unicorn::onTailRead, &tails_[r],
                              &Unicorn::onTailWrite, &tails_[r]),
                  "map memory at " + hex(last));
        }

        bases_ = bases;
    }

    // Each region below its usual slot, ending on a page boundary.
    static constexpr RegionBases regionSlots = {0x00100000, 0x00280000, 0x00340000};

    // Pushes each region up within its slot's pages so that it ends as near the page boundary as
    // its alignment allows, which makes an access past the end leave the mapped pages.
    RegionBases endAlignedBases() const {
        const RegionBases& slots = regionSlots;
        RegionBases b{};
        for (int r = 0; r < regionCount; ++r) {
            const RegionInfo& info = image_.regions()[r];
            const uint32_t alignment = std::max<uint32_t>(info.alignment, 1);
            const uint32_t end = slots[r] + roundUpToPage(info.size);
            // In slot 0x100000, size 0x1234 with alignment 4 gives end = 0x102000 and base
            // 0x100DCC, ending exactly on the boundary. Size 0x1235 gives 0x100DCB, rounded down
            // to 0x100DC8, which ends three bytes short; mapRegions then treats that last page as
            // partly used.
            b[r] = (end - info.size) / alignment * alignment;
        }
        return b;
    }

    ~Unicorn() override {
        // Closes the engine before the members are destroyed, while the host pages it maps still
        // exist.
        if (uc_ != nullptr) uc_close(uc_);
    }
    // The engine holds this object's address for its callbacks, so the object must stay where it
    // was built.
    Unicorn(const Unicorn&) = delete;
    Unicorn& operator=(const Unicorn&) = delete;

    ModuleInfo info() const override {
        return {loaded_.descriptor.algorithmId, loaded_.descriptor.name};
    }

    // Lends no buffer, so any buffer write during it fails the call, and runs on the fixed
    // instruction budget alone.
    void init(const KnobParams& knobs) override {
        writeKnobs(knobs);
        const uint32_t args[] = {EmulatedLayout::knobBlock};
        run(loaded_.descriptor.initEntry, args, 0, "KestrovaineInit", 0);
    }

    void process(std::span<float> frames, const KnobParams& knobs, const RunFlagSchedule& flag,
                 uint32_t unused) override {
        // Each frame is two floats: a span of 96 floats is 48 frames and 384 bytes.
        if (frames.size() % 2 != 0) throw std::invalid_argument("frames must hold whole frames");
        const auto frameCount = static_cast<uint32_t>(frames.size() / 2);
        const uint32_t bytes = static_cast<uint32_t>(frames.size_bytes());
        // Fetched before the run, because this may replace the buffer's mapping. The span stays
        // valid through the call, since nothing during it asks for a larger buffer.
        std::span<uint8_t> guest = guestBuffer(bytes);
        // An empty span may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (bytes != 0) std::memcpy(guest.data(), frames.data(), bytes);
        writeKnobs(knobs);
        schedule_ = flag;
        // Reads are numbered from 0 within each process call. init and call leave both the
        // schedule and the count as the last process call left them.
        flagReads_ = 0;
        const uint32_t args[] = {EmulatedLayout::buffer, frameCount, EmulatedLayout::knobBlock,
                                 unused, EmulatedLayout::runFlag};
        run(loaded_.descriptor.processEntry, args, bytes, "KestrovaineProcess", frameCount);
        if (bytes != 0) std::memcpy(frames.data(), guest.data(), bytes);
        // Reached only when run returns: after a failed call the frames keep their input and
        // lastReads_ its earlier value.
        lastReads_ = flagReads_;
    }

    std::optional<uint32_t> lastFlagReads() const override { return lastReads_; }

    const ElfImage& image() const override { return image_; }
    const LoadedImage& loaded() const override { return loaded_; }
    uint64_t lastInstructionCount() const override { return instructions_; }
    uint64_t lastCycleCount() const override { return cycles_; }
    uint64_t lastUnknownInstructions() const override { return unknown_; }
    uint32_t lastStackBytes() const override { return stackBytes_; }

    uint32_t call(uint32_t address, std::span<const uint32_t> args,
                  uint32_t writableBufferBytes) override {
        // Four words travel in r0 to r3 and a fifth on the stack; run places no more than that.
        if (args.size() > 5) throw std::invalid_argument("at most five arguments");
        // onBufferWrite checks stores against the lent size alone, so that size must never exceed
        // the pages behind it. A caller that lends a buffer calls guestBuffer first.
        if (writableBufferBytes > bufferPages_.size())
            throw std::invalid_argument(
                "the writable part of the buffer exceeds the mapped buffer");
        return run(address, args, writableBufferBytes, "routine at " + hex(address), 0);
    }

    float callFloat(uint32_t address, float argument, std::span<const uint32_t> args,
                    uint32_t writableBufferBytes) override {
        if (args.size() > 4) throw std::invalid_argument("at most four word arguments");
        if (writableBufferBytes > bufferPages_.size())
            throw std::invalid_argument(
                "the writable part of the buffer exceeds the mapped buffer");
        uint32_t word;
        std::memcpy(&word, &argument, 4);
        // The float travels in s0 apart from the words in r0 to r3. It can be set before run
        // because run writes core registers only.
        writeReg(UC_ARM_REG_S0, word);
        // The returned r0 is ignored; the result is taken from s0, and only if run did not throw.
        run(address, args, writableBufferBytes, "routine at " + hex(address), 0);
        word = readReg(UC_ARM_REG_S0);
        float result;
        std::memcpy(&result, &word, 4);
        return result;
    }

    std::span<uint8_t> guestBuffer(uint32_t bytes) override {
        // The buffer grows and never shrinks. A first request for 384 bytes maps one page, a later
        // one for 4000 reuses it, and one for 5000 replaces it with two zeroed pages. Old contents
        // are not carried over, and spans handed out before a replacement dangle.
        if (bytes > bufferPages_.size()) {
            // The old range must go first, by its old size, since Unicorn refuses to map over a
            // range already mapped.
            if (bufferPages_.size() != 0)
                check(uc_mem_unmap(uc_, EmulatedLayout::buffer, bufferPages_.size()),
                      "unmap the buffer");
            bufferPages_ = Pages(bytes);
            // Its own callbacks, so that the lent part ends at its exact byte; a store through
            // them also costs less than one into the emulator's RAM.
            check(uc_mmio_map(uc_, EmulatedLayout::buffer, bufferPages_.size(),
                              &Unicorn::onBufferRead, this, &Unicorn::onBufferWrite, this),
                  "map the buffer");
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
        // The module reads the host's own byte layout of KnobParams, so the struct must match what
        // the module expects and fit in one page.
        std::memcpy(knobPage_.data(), &knobs, sizeof knobs);
    }

    uint32_t readReg(int reg) const {
        // Errors are not raised here, as fault reads the pc from inside a callback; the value
        // starts at 0 for that case.
        uint32_t v = 0;
        uc_reg_read(uc_, reg, &v);
        return v;
    }
    void writeReg(int reg, uint32_t v) { check(uc_reg_write(uc_, reg, &v), "set a register"); }

    uint32_t run(uint32_t address, std::span<const uint32_t> args, uint32_t writableBufferBytes,
                 const std::string& what, uint32_t frames) {
        writableBuffer_ = writableBufferBytes;
        // Everything counted or recorded per call starts afresh, so a failed call leaves no
        // violation behind for the next one.
        violation_.reset();
        instructions_ = 0;
        // With 1000 fixed instructions and 200 per frame, a call of 48 frames may run 10600.
        budget_ = options_.fixedInstructions + options_.instructionsPerFrame * frames;
        model_.reset();
        lastBlockEnd_ = 0;
        lastInstructionEnd_ = itBegin_ = itEnd_ = 0;
        const uint32_t top = EmulatedLayout::stackBottom + EmulatedLayout::stackSize;
        uint32_t sp = top;
        if (args.size() == 5) {
            // The callee finds the fifth word exactly at its entry stack pointer; the four bytes
            // above it are padding.
            sp -= 8;  // the fifth word on the stack, which stays 8-byte aligned
            std::memcpy(stackPages_.data() + (sp - EmulatedLayout::stackBottom), &args[4], 4);
        }
        static constexpr int argRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                                          UC_ARM_REG_R3};
        // Unused argument registers are cleared, so nothing left from an earlier call reaches the
        // module through them.
        for (size_t i = 0; i < 4; ++i) writeReg(argRegs[i], i < args.size() ? args[i] : 0);
        // Callee-saved registers get recognisable values that must survive the call.
        static constexpr int saved[] = {UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,
                                        UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                        UC_ARM_REG_R10, UC_ARM_REG_R11};
        // r4 gets 0x5A5A0000 and r11 gets 0x5A5A0007; being all different, they also reveal
        // registers restored in the wrong order.
        for (size_t i = 0; i < std::size(saved); ++i)
            writeReg(saved[i], 0x5A5A0000u + static_cast<uint32_t>(i));
        writeReg(UC_ARM_REG_SP, sp);
        // Bit 0 keeps the processor in Thumb state on return; the pc itself then equals the stop
        // address without that bit.
        writeReg(UC_ARM_REG_LR, EmulatedLayout::stop | 1);
        // The two zeros set no time limit and no instruction limit, so the budget kept by
        // countInstructions is what ends a loop that never returns.
        const uc_err e = uc_emu_start(uc_, address, EmulatedLayout::stop, 0, 0);
        // Done before any of the checks can throw, so a failed call is measured too and its stack
        // use is painted over.
        stackBytes_ = measureAndRepaintStack(sp);
        if (options_.modelCycles) {
            model_.branchTaken();  // the return
            cycles_ = model_.cycles();
            unknown_ = model_.unknownInstructions();
        }
        const uint32_t pc = readReg(UC_ARM_REG_PC);
        // A recorded violation comes first because it names the cause; the emulator's own error,
        // if it gives one as well, is only the consequence.
        if (violation_) throw std::runtime_error(what + " failed: " + *violation_);
        if (e != UC_ERR_OK)
            throw std::runtime_error(what + " failed at pc " + hex(pc) + ": " + uc_strerror(e));
        // Catches a stop that raised neither a violation nor an error but did not arrive by
        // returning.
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

    // The stack below the caller's stack pointer is painted before each call: the lowest byte
    // that changed gives the depth the call reached, from the top of the stack. A word written
    // with the paint's own value is not seen, so the figure can fall short by that word. Only
    // what the call changed is painted again.
    uint32_t measureAndRepaintStack(uint32_t sp) {
        uint8_t* bytes = stackPages_.data();
        const uint32_t callerOffset = sp - EmulatedLayout::stackBottom;
        // Multiplying repeats the paint byte in all eight positions, giving 0xA5A5A5A5A5A5A5A5.
        constexpr uint64_t paintWord = 0x0101010101010101u * stackPaint;
        uint32_t low = 0;
        // Skips untouched stack eight bytes at a time; the byte loop after it then finds the exact
        // first change within the word that differed.
        for (uint64_t w; low + 8 <= callerOffset; low += 8) {
            std::memcpy(&w, bytes + low, 8);
            if (w != paintWord) break;
        }
        while (low < callerOffset && bytes[low] == stackPaint) ++low;
        if (low == callerOffset) return 0;
        std::memset(bytes + low, stackPaint, callerOffset - low);
        // Counted from the top of the stack, so the eight bytes of a fifth argument are included.
        // With a stack of 0x10000 bytes and the lowest change at offset 0xFF46, rounding down to
        // 0xFF44 gives 0xBC, or 188 bytes.
        return EmulatedLayout::stackSize - (low & ~3u);
    }

    void fault(const std::string& message) {
        // Later faults in the same call keep the first message. This runs inside Unicorn's
        // callbacks, so it records the text and lets run throw once the emulator has returned,
        // rather than throwing through C code.
        if (!violation_) violation_ = message + " (pc " + hex(readReg(UC_ARM_REG_PC)) + ")";
        uc_emu_stop(uc_);
    }

    void countInstructions(uint64_t n) {
        instructions_ += n;
        // Reaching the budget exactly is allowed. With the block hook a whole block is charged on
        // entry, so the fault can come before the instruction that would pass the limit.
        if (instructions_ > budget_)
            fault("the module did not return within " + std::to_string(budget_) + " instructions");
    }

    // The region whose end the address lies just past (within a page of it), if any.
    std::optional<int> regionJustBefore(uint64_t address) const {
        // For a region ending at 0x281234 this matches 0x281234 to 0x282233. If several regions
        // match, the lowest-numbered one is given.
        for (int r = 0; r < regionCount; ++r)
            if (address >= regionRange_[r].end && address < regionRange_[r].end + pageSize)
                return r;
        return std::nullopt;
    }

    std::string accessOutside(const char* kind, uint64_t address, int size) const {
        std::string m =
            std::string(kind) + " of " + std::to_string(size) + " bytes at " + hex(address);
        // Judged by the first byte alone: an access that starts inside a region and crosses its
        // end gets no region name here, which is why pastEnd is told the region.
        if (const auto r = regionJustBefore(address))
            return m + " past the end of " + regionNames[*r] + " (" + hex(regionRange_[*r].begin) +
                   " to " + hex(regionRange_[*r].end) + ")";
        return m;
    }

    // The run flag's page: its first byte reads as the schedule says, counted; the rest is zero.
    static uint64_t onFlagRead(uc_engine*, uint64_t offset, unsigned, void* self) {
        auto* u = static_cast<Unicorn*>(self);
        if (offset != 0) return 0;
        // The number passed is that of earlier reads: the third read of the flag asks for entry 2.
        // A read at offset 0 counts once whatever its width.
        const bool nonZero = u->schedule_.readsNonZero(u->flagReads_);
        ++u->flagReads_;
        return nonZero ? 1 : 0;
    }

    static void onFlagWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t, void* self) {
        auto* u = static_cast<Unicorn*>(self);
        u->fault(
            u->accessOutside("write", EmulatedLayout::runFlag + offset, static_cast<int>(size)) +
            " outside the module's RAM, the stack and the buffer");
    }

    static uint64_t onBufferRead(uc_engine*, uint64_t offset, unsigned size, void* self) {
        auto* u = static_cast<Unicorn*>(self);
        uint64_t v = 0;
        // Reads are bounded by the mapped pages, not by the lent size, so reading past the lent
        // bytes gives what the pages hold.
        if (offset + size <= u->bufferPages_.size())
            std::memcpy(&v, u->bufferPages_.data() + offset, size);
        return v;
    }

    static void onBufferWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                              void* self) {
        auto* u = static_cast<Unicorn*>(self);
        // With 384 bytes lent, a four-byte store at offset 380 ends at 384 and is made. One at 382
        // would end at 386 and is refused whole, leaving the buffer unchanged.
        if (offset + size <= u->writableBuffer_) {
            std::memcpy(u->bufferPages_.data() + offset, &value, size);
            return;
        }
        u->fault("write of " + std::to_string(size) + " bytes at " +
                 hex(EmulatedLayout::buffer + offset) +
                 " outside the module's RAM, the stack and the buffer");
    }

    static bool onInvalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                          void* self) {
        auto* u = static_cast<Unicorn*>(self);
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        std::string m = u->accessOutside(write   ? "write"
                                         : fetch ? "instruction fetch"
                                                 : "read",
                                         address, size);
        if (write) {
            // For reads and fetches the text is added only when accessOutside named no region, so
            // the message gives one explanation and not two.
            m += " outside the module's RAM, the stack and the buffer";
        } else if (!u->regionJustBefore(address)) {
            m += " outside mapped memory or against its protection";
        }
        u->fault(m);
        // False tells Unicorn that the access was not repaired, so it does not retry it.
        return false;
    }

    // What is kept of a decoded block, so that code executed repeatedly is decoded once.
    struct Block {
        uint32_t instructions = 0;
        std::vector<InstructionTiming> timing;  // filled only when cycles are modelled
    };

    const Block& block(uint64_t address, uint32_t size) {
        // The size takes the low 16 bits. A block of 0x12 bytes at 0x100100 has key 0x1001000012
        // and falls in slot 0x80. Blocks whose addresses differ by a multiple of 8192 share a
        // slot; the key comparison tells them apart, and the loser is found again in blocks_.
        const uint64_t key = address << 16 | size;
        CacheSlot& slot = blockCache_[(address >> 1) % blockCache_.size()];
        if (slot.key == key && slot.block != nullptr) return *slot.block;
        auto it = blocks_.find(key);
        if (it == blocks_.end()) {
            std::vector<uint8_t> code(size);
            Block b;
            // If the code cannot be read, the empty block is stored as it is and counts no
            // instructions.
            if (uc_mem_read(uc_, address, code.data(), size) == UC_ERR_OK) {
                b.instructions = thumbInstructions(code.data(), size);
                if (options_.modelCycles) b.timing = decodeThumbBlock(code);
            }
            it = blocks_.emplace(key, std::move(b)).first;
        }
        // The pointer stays good because unordered_map does not move its elements when it grows,
        // and nothing is erased from blocks_.
        slot = {key, &it->second};
        return it->second;
    }

    // What the callbacks need to serve the last, partly used page of a data region; offsets they
    // receive count from address.
    struct Tail {
        Unicorn* runner = nullptr;
        int region = 0;
        uint8_t* data = nullptr;
        uint64_t address = 0;
        uint32_t bytes = 0;  // of the region in this page
    };

    std::string pastEnd(const char* kind, int region, uint64_t address, unsigned size) const {
        return std::string(kind) + " of " + std::to_string(size) + " bytes at " + hex(address) +
               " past the end of " + regionNames[region] + " (" + hex(regionRange_[region].begin) +
               " to " + hex(regionRange_[region].end) + ")";
    }

    static uint64_t onTailRead(uc_engine*, uint64_t offset, unsigned size, void* tail) {
        const auto* t = static_cast<Tail*>(tail);
        uint64_t v = 0;
        // With 0x234 bytes in the page, a four-byte read at offset 0x230 is served, and one at
        // 0x232 fails the call and yields 0.
        if (offset + size <= t->bytes) {
            std::memcpy(&v, t->data + offset, size);
        } else {
            t->runner->fault(t->runner->pastEnd("read", t->region, t->address + offset, size));
        }
        return v;
    }

    static void onTailWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                            void* tail) {
        const auto* t = static_cast<Tail*>(tail);
        // Callback pages carry no protection of their own, so the read-only rule is applied here:
        // a write to any region but state is refused even within its bytes.
        if (t->region == state && offset + size <= t->bytes) {
            std::memcpy(t->data + offset, &value, size);
            return;
        }
        const std::string what =
            offset + size <= t->bytes
                ? "write of " + std::to_string(size) + " bytes at " + hex(t->address + offset)
                : t->runner->pastEnd("write", t->region, t->address + offset, size);
        t->runner->fault(what + " outside the module's RAM, the stack and the buffer");
    }

    // Code past the end of ER_IROM but within its last page is mapped and must not run.
    bool fetchPastCode(uint64_t address, uint32_t size) {
        const Range& c = regionRange_[code];
        // Returns false where another check applies: before the region, wholly inside it, or past
        // its last page, where onInvalid reports the fetch. With the code ending at 0x101234,
        // eight bytes from 0x101230 are refused and reported at 0x101234.
        if (address < c.begin || address + size <= c.end || address >= roundUpToPage(c.end))
            return false;
        fault(pastEnd("instruction fetch", code, std::max(address, c.end), size));
        return true;
    }

    static void onBlock(uc_engine*, uint64_t address, uint32_t size, void* self) {
        auto* u = static_cast<Unicorn*>(self);
        if (u->fetchPastCode(address, size)) return;
        const Block& b = u->block(address, size);
        if (u->options_.modelCycles) {
            // A block starting where the last one ended was reached by falling through; any other
            // address means a taken branch. Zero marks the first block of a call, which has no
            // predecessor.
            if (u->lastBlockEnd_ != 0 && address != u->lastBlockEnd_) u->model_.branchTaken();
            u->model_.issue(b.timing);
            u->lastBlockEnd_ = address + size;
        }
        u->countInstructions(b.instructions);
    }

    uint16_t halfword(uint64_t address) const {
        // A failed read leaves 0, which decodes as a two-byte instruction, so loops stepping by
        // instruction width still advance.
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
        if (u->fetchPastCode(address, size)) return;
        uint64_t n = 1;
        // True when the last instruction seen ended inside an IT block and this one does not
        // follow it directly, so some in between were skipped.
        if (u->lastInstructionEnd_ >= u->itBegin_ && u->lastInstructionEnd_ < u->itEnd_ &&
            address != u->lastInstructionEnd_) {
            // Take 0xBF04 at 0x100200 governing two 16-bit instructions: the block spans 0x100202
            // to 0x100206. If the condition fails, the next hook comes at 0x100206 and n becomes 1
            // + 2 = 3. An address outside the block counts the skipped ones up to the block's end.
            const uint64_t end =
                address > u->lastInstructionEnd_ && address <= u->itEnd_ ? address : u->itEnd_;
            n += u->instructionsBetween(u->lastInstructionEnd_, end);
        }
        const uint16_t hw = u->halfword(address);
        // IT shares its top byte with hints such as NOP, 0xBF00; a non-zero low nibble is what
        // makes it an IT.
        if (size == 2 && (hw & 0xFF00) == 0xBF00 && (hw & 0x000F) != 0) {
            // The lowest set bit of the mask ends the list: 0xBF08 has three trailing zeros and
            // governs one instruction, 0xBF01 has none and governs four.
            const int governed = 4 - __builtin_ctz(hw & 0x000F);
            u->itBegin_ = address + 2;
            u->itEnd_ = u->itBegin_;
            for (int i = 0; i < governed; ++i)
                u->itEnd_ += (u->halfword(u->itEnd_) >> 11) >= 0x1D ? 4 : 2;
        }
        u->lastInstructionEnd_ = address + size;
        u->countInstructions(n);
    }

    static constexpr uint8_t stackPaint = 0xA5;

    // A null block marks an unused slot, since its key of 0 alone could not.
    struct CacheSlot {
        uint64_t key = 0;
        const Block* block = nullptr;
    };

    ElfImage image_;
    EmulatedRunnerOptions options_;
    RegionBases bases_{};
    LoadedImage loaded_;
    uc_engine* uc_ = nullptr;
    std::array<Pages, regionCount> regionPages_;
    std::array<uint64_t, regionCount> regionFirstPage_{};
    std::array<Range, regionCount> regionRange_{};
    std::array<Tail, regionCount> tails_{};
    Pages knobPage_, stopPage_, stackPages_, bufferPages_;
    uint32_t writableBuffer_ = 0;
    RunFlagSchedule schedule_;
    uint32_t flagReads_ = 0;
    std::optional<uint32_t> lastReads_;
    std::optional<std::string> violation_;
    uint64_t instructions_ = 0, budget_ = 0;
    uint32_t stackBytes_ = 0;
    uint64_t lastInstructionEnd_ = 0, itBegin_ = 0, itEnd_ = 0;
    CycleModel model_;
    uint64_t cycles_ = 0, unknown_ = 0, lastBlockEnd_ = 0;
    std::unordered_map<uint64_t, Block> blocks_;
    std::array<CacheSlot, 4096> blockCache_{};
};

}  // namespace

// The runner comes back ready to call; a failure to set it up leaves as an exception, not as a
// null pointer.
std::unique_ptr<EmulatedRunner> makeEmulatedRunner(const std::string& imagePath,
                                                   const EmulatedRunnerOptions& options) {
    return std::make_unique<Unicorn>(imagePath, options);
}

}  // namespace kestrovaine::host
