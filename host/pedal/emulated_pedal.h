#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/pedal/emulated_runner.h"
#include "host/pedal/loader/elf_image.h"

// The emulated pedal whichever emulator runs it: the memory it lends the module, where the
// image's regions go, what the module may write and run, the calling convention and the checks
// around each call.

namespace kestrovaine::host::pedal {

inline constexpr uint32_t pageSize = 0x1000;

uint32_t roundUpToPage(uint64_t n);
std::string hex(uint64_t v);

// Why the pedal refuses to run a Thumb instruction (second is 0 for a 16-bit one), if it does:
// what a Cortex-M7 lacks though both emulators, which model A-profile processors, would run it
// (Advanced SIMD, A-profile system instructions, acquire and release, coprocessors other than the
// FPU), and what would change or stall the pedal around the module (interrupt masks, waits for
// an interrupt, reads of processor state the two emulators give differently). Both emulators ask
// before the block that holds the instruction runs.
std::optional<std::string> refusedInstruction(uint16_t first, uint16_t second);

// Page-aligned, zeroed host memory that an emulator maps directly, so the host sees what the
// guest does.
class Pages {
  public:
    Pages() = default;
    explicit Pages(uint32_t bytes);
    Pages(Pages&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
    Pages& operator=(Pages&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        return *this;
    }
    ~Pages();
    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

  private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

struct Range {
    uint64_t begin = 0, end = 0;
    bool holds(uint64_t address, uint64_t size) const {
        return address >= begin && address + size <= end;
    }
};

// One area of the pedal's memory map: the module reaches [range.begin, range.end), held in the
// whole pages from pages.begin at data (no data for the run flag, whose reads readFlag answers).
// The module may write only its RAM, the stack and the lent part of the buffer (writeBuffer
// checks that part), and run code only from its code region and the stop page.
struct Area {
    enum Kind : uint8_t { region, knobs, flag, stop, stack, buffer };
    Range range, pages;
    uint8_t* data = nullptr;
    Kind kind = region;
    int regionIndex = 0;
    bool writable = false, executable = false;
    uint8_t* at(uint64_t address) const { return data + (address - pages.begin); }
    bool empty() const { return range.begin == range.end; }
};

// The areas in the order an access looks for its own, most accessed first.
enum AreaSlot {
    stateArea,
    bufferArea,
    flagArea,
    knobArea,
    constantsArea,
    codeArea,
    stopArea,
    stackArea,
    areaCount
};
inline constexpr AreaSlot regionAreas[regionCount] = {codeArea, constantsArea, stateArea};

// The emulated pedal's memory and rules; each emulator derives from it, maps areas() in its
// constructor and adds the processor: it runs a call and reports each fault through fault().
class EmulatedPedal : public EmulatedRunner {
  public:
    // Why the emulated pedal cannot place the image where it places images, in the words it
    // refuses it with; nothing when it can.
    static std::optional<std::string> layoutProblem(const ElfImage& image);

    ModuleInfo info() const override;
    void init(const KnobParams& knobs) override;
    void process(std::span<float> frames, const KnobParams& knobs, const RunFlagSchedule& flag,
                 uint32_t unused) override;
    std::optional<uint32_t> lastFlagReads() const override { return lastReads_; }
    const ElfImage& image() const override { return image_; }
    const LoadedImage& loaded() const override { return loaded_; }
    uint64_t lastInstructionCount() const override { return instructions_; }
    uint64_t lastCycleCount() const override { return cycles_; }
    uint64_t lastUnknownInstructions() const override { return unknown_; }
    uint32_t lastStackBytes() const override { return stackBytes_; }
    uint32_t call(uint32_t address, std::span<const uint32_t> args,
                  uint32_t writableBufferBytes) override;
    float callFloat(uint32_t address, float argument, std::span<const uint32_t> args,
                    uint32_t writableBufferBytes) override;
    double callDoubles(uint32_t address, std::span<const double> arguments) override;
    double callCoreDoubles(uint32_t address, std::span<const double> arguments) override;
    std::span<uint8_t> guestBuffer(uint32_t bytes) override;

  protected:
    // Register numbers of readRegister and writeRegister: r0-r15, then s0-s5 (d0-d2).
    static constexpr int sp = 13, lr = 14, pc = 15, s0 = 16, floatArgumentWords = 6;
    // Returns land on an SVC here: Dynarmic reports it, Unicorn stops on arriving at the address.
    static constexpr uint16_t stopInstruction = 0xDF00;
    static constexpr uint8_t stackPaint = 0xA5;

    // Lays the regions out, at the options' bases or the default ones, loads the image into them
    // and sets up the pedal's own memory.
    EmulatedPedal(const std::string& path, const EmulatedRunnerOptions& options);

    // The emulator's part.
    // The buffer's pages were replaced by larger ones (areas()[bufferArea]); oldBytes were
    // mapped before (0: none).
    virtual void mapBuffer(uint32_t oldBytes) = 0;
    virtual uint32_t readRegister(int r) const = 0;
    virtual void writeRegister(int r, uint32_t value) = 0;
    // Every call starts from the same processor state on either emulator, whatever the last one
    // left: Thumb state with no flags, no IT block and little-endian data; the FPU's registers
    // zero and FPSCR 0 (round to nearest, nothing flushed, no default NaN), as a firmware sets it.
    virtual void resetProcessorState() = 0;
    // Runs from the Thumb address until the return reaches EmulatedLayout::stop, a fault or the
    // budget stops it; an error the emulator reports itself, if any.
    virtual std::optional<std::string> execute(uint32_t address) = 0;
    virtual void halt() = 0;
    // The address of the instruction running, where the emulator knows it during a callback.
    virtual std::optional<uint32_t> faultAddress() const = 0;
    virtual void beforeCall() {}
    virtual void afterCall() {}

    const std::array<Area, areaCount>& areas() const { return areas_; }
    const Area& regionArea(int region) const { return areas_[regionAreas[region]]; }
    // The area that holds the whole access, if any.
    const Area* areaOf(uint64_t address, uint64_t size) const {
        for (const Area& a : areas_)
            if (a.range.holds(address, size)) return &a;
        return nullptr;
    }
    // Fails the call where code is fetched outside the code but within reach of its pages: across
    // its end into the rest of its last page, or from below its start.
    bool fetchOutsideCode(uint64_t address, uint64_t bytes);

    // The first fault of a call fails it; the emulator is stopped.
    void fault(const std::string& message);
    bool faulted() const { return violation_.has_value(); }
    void countInstructions(uint64_t n);
    // The stop's SVC was counted with the block it ends, but it is not the module's.
    void uncountStop() {
        if (instructions_ != 0) --instructions_;
    }
    uint64_t instructionsLeft() const {
        return instructions_ >= budget_ ? 0 : budget_ - instructions_;
    }
    void setCycles(uint64_t cycles, uint64_t unknown) {
        cycles_ = cycles;
        unknown_ = unknown;
    }
    // Instructions handed to the translator, over the pedal's whole life: Dynarmic's each time
    // it translates them, Unicorn's as its blocks are first seen.
    void countTranslation(uint64_t n = 1);
    std::string budgetExceeded() const;
    std::string pastEnd(const char* kind, int region, uint64_t address, unsigned size) const;
    // The message of a write the module may not make.
    std::string forbiddenWrite(uint64_t address, unsigned size) const;
    // The message of a read or fetch of memory that is not there.
    std::string unmappedAccess(const char* kind, uint64_t address, int size) const;
    // The run flag's byte 0 reads as the schedule says, counted; the rest of its page is zero.
    uint64_t readFlag(uint64_t offset);
    uint64_t readBuffer(uint64_t offset, unsigned size) const;
    void writeBuffer(uint64_t offset, unsigned size, uint64_t value);

    const EmulatedRunnerOptions& options() const { return options_; }

  private:
    // Allocates the regions' pages at the bases and loads the image into them; on an ImageError
    // nothing is kept.
    void layOut(const RegionBases& bases);
    void setArea(AreaSlot slot, Area::Kind kind, Range range, const Pages& pages, int region = 0);
    void writeKnobs(const KnobParams& knobs);
    uint32_t run(uint32_t address, std::span<const uint32_t> args, uint32_t writableBufferBytes,
                 const std::string& what, uint32_t frames,
                 std::span<const uint32_t> floatArguments = {});
    uint32_t measureAndRepaintStack(uint32_t callerSp);
    // The region whose end the address lies just past (within a page of it), if any.
    std::optional<int> regionJustBefore(uint64_t address) const;
    std::string accessOutside(const char* kind, uint64_t address, int size) const;

    ElfImage image_;
    EmulatedRunnerOptions options_;
    LoadedImage loaded_;
    std::array<Pages, regionCount> regionPages_;
    Pages knobPage_, stopPage_, stackPages_, bufferPages_;
    std::array<Area, areaCount> areas_{};
    uint32_t writableBuffer_ = 0;
    uint64_t instructions_ = 0, budget_ = 0, translated_ = 0;
    uint64_t cycles_ = 0, unknown_ = 0;
    RunFlagSchedule schedule_;
    uint32_t flagReads_ = 0;
    std::optional<uint32_t> lastReads_;
    std::optional<std::string> violation_;
    uint32_t stackBytes_ = 0;
};

std::unique_ptr<EmulatedRunner> makeUnicornPedal(const std::string& imagePath,
                                                 const EmulatedRunnerOptions& options);
// Null where the build has no Dynarmic.
std::unique_ptr<EmulatedRunner> makeDynarmicPedal(const std::string& imagePath,
                                                  const EmulatedRunnerOptions& options);

}  // namespace kestrovaine::host::pedal
