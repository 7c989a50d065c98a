/*
 * Runs a pedal module's image inside an emulated Cortex-M7 and turns whatever it does wrong into
 * an exception. The constructor places the image's regions in guest memory and records every area,
 * region or not, as an Area that the emulator subclasses consult on each access. The public calls
 * then marshal their arguments and go through run(), which sets up registers and stack, lets the
 * subclass execute, and checks how the module came back. Callbacks in between report through
 * fault(), which keeps the first message and halts. Per-call state is reset at the start of run(),
 * so calls on one pedal must not overlap.
 */
#include "host/pedal/emulated_pedal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "host/pedal/cycle_model.h"
#include "host/pedal/entry_check.h"
#include "host/pedal/loader/load_check.h"

namespace kestrovaine::host {
namespace pedal {

// The sum is taken in 64 bits, so a size near 4 GiB does not wrap before the division. With
// 4096-byte pages 4097 becomes 8192, while 0 and exact multiples stay as they are.
uint32_t roundUpToPage(uint64_t n) {
    return static_cast<uint32_t>((n + pageSize - 1) / pageSize * pageSize);
}

// Gives the reason an instruction may not run, without its address, which the caller appends;
// nullopt lets it through. Only encodings are examined, so the answer does not depend on register
// contents.
std::optional<std::string> refusedInstruction(uint16_t first, uint16_t second) {
    if (!isThumb32(first)) {
        if ((first & 0xFFF7) == 0xB650) return "SETEND, which only A-profile processors have";
        // The mask leaves bit 4 and the low three bits free, so both the enabling and the
        // disabling form match, with any choice of masks.
        if ((first & 0xFFE8) == 0xB660)
            return "CPS, which would change the pedal's interrupt masks";
        if (first == 0xBF20 || first == 0xBF30)
            return "a wait for an event or an interrupt, which would stall the pedal's audio";
        return std::nullopt;
    }
    // This has to precede the coprocessor test below, whose wider mask also matches first
    // halfwords 0xEFxx and 0xFFxx. In the 0xF9xx group bit 4 must be clear; with it set the
    // encodings are ordinary signed loads such as LDRSB, which pass.
    if ((first & 0xEF00) == 0xEF00 || (first & 0xFF10) == 0xF900)
        return "an Advanced SIMD instruction, which the Cortex-M7 does not have";
    if ((first & 0xEC00) == 0xEC00) {
        const unsigned coprocessor = (second >> 8) & 0xF;
        if (coprocessor != 10 && coprocessor != 11)
            return "an instruction for coprocessor " + std::to_string(coprocessor) +
                   ", which the pedal does not have";
        // The low four bits of the first halfword name the system register, and 1 is FPSCR, so
        // that transfer alone passes.
        if ((first & 0xFFE0) == 0xEEE0 && (second & 0x0FFF) == 0x0A10 && (first & 0xF) != 1)
            return "a VMRS or VMSR of a register other than FPSCR, which the Cortex-M7 does not "
                   "have";
        // Moves between core registers and vector lanes: only whole words of a doubleword are
        // the FPU's, byte and halfword lanes and VDUP are Advanced SIMD.
        if ((first & 0xFF00) == 0xEE00 && (second & 0x0F1F) == 0x0B10 &&
            ((first & 0x00E0) != 0 || (second & 0x0060) != 0))
            return "an Advanced SIMD instruction, which the Cortex-M7 does not have";
        return std::nullopt;
    }
    // Table branches (TBB, TBH) share this first halfword pattern and have to pass: their second
    // halfword has bits 4 to 7 equal to 0 or 1, so neither test below catches them.
    if ((first & 0xFFE0) == 0xE8C0) {
        if ((second & 0x0080) != 0)
            return "a load-acquire or store-release, which the Cortex-M7 does not have";
        if ((second & 0x00F0) == 0x0070)
            return "a doubleword exclusive access, which the Cortex-M7 does not have";
    }
    // Bits 7 and 8 choose the addressing mode of a load or store multiple. The values 1 and 2 are
    // the ordinary LDM and STM forms; 0 and 3 are what remains for SRS and RFE.
    if ((first & 0xFE40) == 0xE800 && (((first >> 7) & 3) == 0 || ((first >> 7) & 3) == 3))
        return "SRS or RFE, which only A-profile processors have";
    // Conditional 32-bit branches share this pattern too, so each test below must be narrow enough
    // to let them fall through to the final nullopt.
    if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0x8000) {
        if ((first & 0xFFE0) == 0xF3E0) return "an MRS, whose value the pedal does not model";
        // A second halfword of 0x8800 writes only the condition flags and passes: masked with
        // 0xF3FF it is 0x8000, and a mask bit is set. 0x8810 names PRIMASK, gives 0x8010 and is
        // refused.
        if ((first & 0xFFE0) == 0xF380 &&
            ((first & 0x0010) != 0 || (second & 0xF3FF) != 0x8000 || (second & 0x0C00) == 0))
            return "an MSR of anything but APSR's flags, which module code may not change";
        if (first == 0xF3DE && (second & 0xFF00) == 0x8F00)
            return "an exception return, which only A-profile processors have";
        if ((first & 0xFFE0) == 0xF7E0 && (second & 0xF000) == 0x8000)
            return "SMC or HVC, which only A-profile processors have";
        if (first == 0xF3AF && (second & 0x0700) != 0)
            return "CPS, which would change the pedal's interrupt masks";
        if (first == 0xF3AF && ((second & 0x07FF) == 2 || (second & 0x07FF) == 3))
            return "a wait for an event or an interrupt, which would stall the pedal's audio";
    }
    return std::nullopt;
}

std::string hex(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// A request for 0 bytes still gets one page, so data_ points at real memory. Rounding the size up
// also meets aligned_alloc's rule that the size be a multiple of the alignment.
Pages::Pages(uint32_t bytes) : size_(roundUpToPage(bytes == 0 ? 1 : bytes)) {
    data_ = static_cast<uint8_t*>(std::aligned_alloc(pageSize, size_));
    if (data_ == nullptr) throw std::bad_alloc();
    std::memset(data_, 0, size_);
}

Pages::~Pages() {
    std::free(data_);
}

namespace {

// Lowest base of each region, in region order. All are multiples of slotBoundary, and regionSlots
// only ever moves them up.
constexpr RegionBases usualSlots = {0x00100000, 0x00280000, 0x00340000};
// Every slot keeps the low 16 bits of the linker script's link addresses.
constexpr uint64_t slotBoundary = 0x10000;

RegionBases regionSlots(const ElfImage& image);
RegionBases endAlignedBases(const ElfImage& image);

}  // namespace

// The emulator itself is created by the subclass, after this constructor has filled areas().
// Whatever is thrown here means there is no pedal at all.
EmulatedPedal::EmulatedPedal(const std::string& path, const EmulatedRunnerOptions& options)
    : image_(ElfImage::fromFile(path)), options_(options) {
    try {
        // Bases given by the caller are used or refused as they are. Otherwise the end-aligned
        // layout is tried first, and only an ImageError leads to the slots; an invalid_argument
        // from checkPages goes straight to the caller.
        layOut(options_.bases ? *options_.bases : endAlignedBases(image_));
    } catch (const ImageError&) {
        // MOVW/MOVT pairs need each region's base to keep its link address's low 16 bits, which
        // the slots do.
        if (options_.bases) throw;
        layOut(regionSlots(image_));
    }
    if (const auto problems = entryContradictions(image_, loaded_); !problems.empty())
        throw ImageError(problems.front());
    knobPage_ = Pages(pageSize);
    stopPage_ = Pages(pageSize);
    std::memcpy(stopPage_.data(), &stopInstruction, sizeof stopInstruction);
    stackPages_ = Pages(EmulatedLayout::stackSize);
    // The whole stack is painted once here; after that measureAndRepaintStack restores the part
    // each call used.
    std::memset(stackPages_.data(), stackPaint, stackPages_.size());
    constexpr uint64_t stackTop = EmulatedLayout::stackBottom + EmulatedLayout::stackSize;
    setArea(stackArea, Area::stack, {EmulatedLayout::stackBottom, stackTop}, stackPages_);
    setArea(knobArea, Area::knobs,
            {EmulatedLayout::knobBlock, EmulatedLayout::knobBlock + pageSize}, knobPage_);
    setArea(flagArea, Area::flag, {EmulatedLayout::runFlag, EmulatedLayout::runFlag + pageSize},
            Pages());
    // Reads of the flag are answered by readFlag rather than from host memory, so the page range
    // setArea derived from the empty Pages is replaced by the flag's full page.
    areas_[flagArea].pages = areas_[flagArea].range;
    setArea(stopArea, Area::stop, {EmulatedLayout::stop, EmulatedLayout::stop + pageSize},
            stopPage_);
    // The buffer starts as an empty range, which holds no address until guestBuffer first grows
    // it.
    setArea(bufferArea, Area::buffer, {EmulatedLayout::buffer, EmulatedLayout::buffer}, Pages());
}

// An Area keeps a bare pointer into the Pages it is given, so whoever replaces those pages must
// call this again. The knob block is deliberately absent from the writable kinds: a module that
// writes to its knobs faults.
void EmulatedPedal::setArea(AreaSlot slot, Area::Kind kind, Range range, const Pages& pages,
                            int region) {
    Area& a = areas_[slot];
    a.kind = kind;
    a.regionIndex = region;
    a.range = range;
    const uint64_t first = range.begin / pageSize * pageSize;
    a.pages = {first, first + pages.size()};
    a.data = pages.data();
    a.writable =
        kind == Area::stack || kind == Area::buffer || (kind == Area::region && region == state);
    a.executable = kind == Area::stop || (kind == Area::region && region == code);
}

namespace {

// Each region's pages lie below the knob block and apart from the other regions' pages.
void checkPages(const std::array<RegionInfo, regionCount>& regions, const RegionBases& bases) {
    std::vector<std::pair<Range, std::string>> used;
    for (int r = 0; r < regionCount; ++r) {
        const uint64_t first = bases[r] / pageSize * pageSize;
        const uint64_t end = roundUpToPage(uint64_t{bases[r]} + regions[r].size);
        if (end > EmulatedLayout::knobBlock)
            throw std::invalid_argument(std::string(regionNames[r]) + " must lie below " +
                                        hex(EmulatedLayout::knobBlock));
        // The ranges are half-open, so regions whose pages merely touch are accepted: one ending
        // at 0x103000 and one starting there do not overlap.
        const Range span{first, end};
        for (const auto& [other, name] : used)
            if (span.begin < other.end && other.begin < span.end)
                throw std::invalid_argument(std::string("pages of ") + regionNames[r] + " and " +
                                            name + " overlap");
        used.push_back({span, regionNames[r]});
    }
}

// Any region the loader accepts fits below the knob block: a region too large to end before the
// next one's usual slot pushes that slot up.
RegionBases regionSlots(const ElfImage& image) {
    // Each slot is worked out from the previous one after that has moved, so a push carries on
    // upwards. If region 0 is 0x180000 bytes it ends at 0x280000; with the empty page and
    // rounding, region 1 goes to 0x290000 instead of 0x280000.
    RegionBases slots = usualSlots;
    for (int r = 1; r < regionCount; ++r) {
        const uint64_t previousEnd =
            uint64_t{slots[r - 1]} + roundUpToPage(image.regions()[r - 1].size);
        // A page of nothing between the two, so that an access just past the end still faults.
        const uint64_t earliest =
            (previousEnd + pageSize + slotBoundary - 1) / slotBoundary * slotBoundary;
        slots[r] = static_cast<uint32_t>(std::max<uint64_t>(usualSlots[r], earliest));
    }
    return slots;
}

// Each region ending on the page boundary at its slot plus its size rounded up to pages.
RegionBases endAlignedBases(const ElfImage& image) {
    const RegionBases slots = regionSlots(image);
    RegionBases b{};
    for (int r = 0; r < regionCount; ++r) {
        const RegionInfo& info = image.regions()[r];
        // An alignment of 0 would divide by zero below.
        const uint32_t alignment = std::max<uint32_t>(info.alignment, 1);
        const uint32_t end = slots[r] + roundUpToPage(info.size);
        b[r] = (end - info.size) / alignment * alignment;
    }
    return b;
}

}  // namespace

// Tries the same two layouts in the same order as the constructor does when no bases are given,
// and must be kept in step with it. The entry checks are not part of it, so nullopt speaks for the
// layout alone.
std::optional<std::string> EmulatedPedal::layoutProblem(const ElfImage& image) {
    try {
        try {
            const RegionBases bases = endAlignedBases(image);
            checkPages(image.regions(), bases);
            placeImage(image, bases);
        } catch (const ImageError&) {
            const RegionBases slots = regionSlots(image);
            checkPages(image.regions(), slots);
            placeImage(image, slots);
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::nullopt;
}

void EmulatedPedal::layOut(const RegionBases& bases) {
    const auto& regions = image_.regions();
    checkPages(regions, bases);
    // Everything is built in locals until the load has succeeded, so an ImageError leaves the
    // members untouched for the constructor's second attempt.
    std::array<Pages, regionCount> pages;
    std::array<std::span<uint8_t>, regionCount> memory;
    std::array<Range, regionCount> range{};
    for (int r = 0; r < regionCount; ++r) {
        const uint64_t b = bases[r];
        const uint64_t first = b / pageSize * pageSize;
        const uint64_t end = b + regions[r].size;
        // The pages start at the page holding the base, and the region sits at the same offset
        // within them as in the guest. Base 0x280DC8 with 0x1234 bytes takes 0x2000 bytes from
        // 0x280000, with the image data at offset 0xDC8.
        pages[r] = Pages(static_cast<uint32_t>(roundUpToPage(end) - first));
        memory[r] = {pages[r].data() + (b - first), regions[r].size};
        range[r] = {b, end};
    }
    loaded_ = image_.load(bases, memory);
    // The pages move into the member first, because setArea records pointers into them.
    regionPages_ = std::move(pages);
    for (int r = 0; r < regionCount; ++r)
        setArea(regionAreas[r], Area::region, range[r], regionPages_[r], r);
}

ModuleInfo EmulatedPedal::info() const {
    return {loaded_.descriptor.algorithmId, loaded_.descriptor.name};
}

// With 0 writable bytes any write to the buffer faults, and with 0 frames the budget is the fixed
// part alone.
void EmulatedPedal::init(const KnobParams& knobs) {
    writeKnobs(knobs);
    const uint32_t args[] = {EmulatedLayout::knobBlock};
    run(loaded_.descriptor.initEntry, args, 0, "KestrovaineInit", 0);
}

void EmulatedPedal::process(std::span<float> frames, const KnobParams& knobs,
                            const RunFlagSchedule& flag, uint32_t unused) {
    // A frame is two floats, so 96 floats make 48 frames and 384 bytes.
    if (frames.size() % 2 != 0) throw std::invalid_argument("frames must hold whole frames");
    const auto frameCount = static_cast<uint32_t>(frames.size() / 2);
    const auto bytes = static_cast<uint32_t>(frames.size_bytes());
    // Growing the buffer replaces its memory, so the span is taken before the samples are copied
    // in and stays valid through the run.
    std::span<uint8_t> guest = guestBuffer(bytes);
    if (bytes != 0) std::memcpy(guest.data(), frames.data(), bytes);
    writeKnobs(knobs);
    schedule_ = flag;
    // The schedule is indexed by the number of flag reads, so each call starts it again from read
    // 0.
    flagReads_ = 0;
    const uint32_t args[] = {EmulatedLayout::buffer, frameCount, EmulatedLayout::knobBlock, unused,
                             EmulatedLayout::runFlag};
    run(loaded_.descriptor.processEntry, args, bytes, "KestrovaineProcess", frameCount);
    // Reached only if run() did not throw: after a failed call the caller's frames still hold the
    // input and lastReads_ its earlier value.
    if (bytes != 0) std::memcpy(frames.data(), guest.data(), bytes);
    lastReads_ = flagReads_;
}

// The caller puts any data into the buffer beforehand through guestBuffer. Four arguments go in r0
// to r3 and the fifth on the stack, hence the limit.
uint32_t EmulatedPedal::call(uint32_t address, std::span<const uint32_t> args,
                             uint32_t writableBufferBytes) {
    if (args.size() > 5) throw std::invalid_argument("at most five arguments");
    if (writableBufferBytes > bufferPages_.size())
        throw std::invalid_argument("the writable part of the buffer exceeds the mapped buffer");
    return run(address, args, writableBufferBytes, "routine at " + hex(address), 0);
}

// Follows the hard-float convention: the float travels in s0 and the result comes back there,
// while the word arguments count from r0 independently. Copying the bits keeps NaN payloads and
// signed zeros intact.
float EmulatedPedal::callFloat(uint32_t address, float argument, std::span<const uint32_t> args,
                               uint32_t writableBufferBytes) {
    if (args.size() > 4) throw std::invalid_argument("at most four word arguments");
    if (writableBufferBytes > bufferPages_.size())
        throw std::invalid_argument("the writable part of the buffer exceeds the mapped buffer");
    uint32_t word;
    std::memcpy(&word, &argument, 4);
    run(address, args, writableBufferBytes, "routine at " + hex(address), 0, std::span(&word, 1));
    word = readRegister(s0);
    float result;
    std::memcpy(&result, &word, 4);
    return result;
}

double EmulatedPedal::callDoubles(uint32_t address, std::span<const double> arguments) {
    if (arguments.size() * 2 > floatArgumentWords)
        throw std::invalid_argument("at most three double arguments");
    // Each double fills two single registers, low word first: 1.0 is 0x3FF0000000000000, so s0
    // gets 0 and s1 gets 0x3FF00000. The result is put together from s0 and s1 the same way.
    uint32_t words[floatArgumentWords];
    std::memcpy(words, arguments.data(), arguments.size_bytes());
    run(address, {}, 0, "routine at " + hex(address), 0, std::span(words, arguments.size() * 2));
    const uint64_t bits = uint64_t{readRegister(s0 + 1)} << 32 | readRegister(s0);
    double result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

// The soft-float counterpart of callDoubles: doubles travel in the pairs r0:r1 and r2:r3, which is
// why two is the limit. run() returns r0, the low word of the result, and r1 still holds the high
// one.
double EmulatedPedal::callCoreDoubles(uint32_t address, std::span<const double> arguments) {
    if (arguments.size() > 2) throw std::invalid_argument("at most two double arguments");
    uint32_t words[4];
    std::memcpy(words, arguments.data(), arguments.size_bytes());
    const uint64_t low =
        run(address, std::span(words, arguments.size() * 2), 0, "routine at " + hex(address), 0);
    const uint64_t bits = uint64_t{readRegister(1)} << 32 | low;
    double result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

// The buffer grows in whole pages and never shrinks: 5000 bytes map 8192, and a later request for
// 6000 reuses them. Growth discards the old contents and invalidates spans returned earlier.
std::span<uint8_t> EmulatedPedal::guestBuffer(uint32_t bytes) {
    if (bytes > bufferPages_.size()) {
        const uint32_t old = bufferPages_.size();
        bufferPages_ = Pages(bytes);
        setArea(bufferArea, Area::buffer,
                {EmulatedLayout::buffer, EmulatedLayout::buffer + bufferPages_.size()},
                bufferPages_);
        // The old size tells the emulator how much it had mapped before; the Area is already up to
        // date at this point.
        mapBuffer(old);
    }
    return {bufferPages_.data(), bytes};
}

void EmulatedPedal::writeKnobs(const KnobParams& knobs) {
    std::memcpy(knobPage_.data(), &knobs, sizeof knobs);
}

uint32_t EmulatedPedal::run(uint32_t address, std::span<const uint32_t> args,
                            uint32_t writableBufferBytes, const std::string& what, uint32_t frames,
                            std::span<const uint32_t> floatArguments) {
    // The translation count is not cleared with these, so its limit runs across calls.
    writableBuffer_ = writableBufferBytes;
    violation_.reset();
    instructions_ = 0;
    budget_ = options_.fixedInstructions + options_.instructionsPerFrame * frames;
    beforeCall();
    const uint32_t top = EmulatedLayout::stackBottom + EmulatedLayout::stackSize;
    uint32_t callerSp = top;
    if (args.size() == 5) {
        // The callee expects its fifth word at the stack pointer it is entered with.
        callerSp -= 8;  // the fifth word on the stack, which stays 8-byte aligned
        std::memcpy(stackPages_.data() + (callerSp - EmulatedLayout::stackBottom), &args[4], 4);
    }
    for (int i = 0; i < 4; ++i)
        writeRegister(i, static_cast<size_t>(i) < args.size() ? args[i] : 0);
    // Callee-saved registers get recognisable values that must survive the call.
    constexpr int firstSaved = 4, saved = 8;
    // Each of r4 to r11 gets its own value, 0x5A5A0000 to 0x5A5A0007, so registers restored in the
    // wrong order are noticed as well.
    for (int i = 0; i < saved; ++i)
        writeRegister(firstSaved + i, 0x5A5A0000u + static_cast<uint32_t>(i));
    writeRegister(12, 0);
    resetProcessorState();
    // Must follow resetProcessorState, which may clear the floating-point registers.
    for (size_t i = 0; i < floatArguments.size(); ++i)
        writeRegister(s0 + static_cast<int>(i), floatArguments[i]);
    writeRegister(sp, callerSp);
    // Returning means branching to the stop page, where the stop instruction ends the run. Bit 0
    // keeps the processor in Thumb state.
    writeRegister(lr, EmulatedLayout::stop | 1);
    const std::optional<std::string> error = execute(address);
    // Done before any check can throw, so that a failed call also leaves the stack painted for the
    // next one.
    stackBytes_ = measureAndRepaintStack(callerSp);
    afterCall();
    const uint32_t stoppedAt = readRegister(pc);
    // A recorded violation is reported first because it names the cause; a wrong pc or stack
    // pointer may just follow from having been halted midway.
    if (violation_) throw std::runtime_error(what + " failed: " + *violation_);
    if (error) throw std::runtime_error(what + " failed at pc " + hex(stoppedAt) + ": " + *error);
    if (stoppedAt != EmulatedLayout::stop)
        throw std::runtime_error(what + " stopped at pc " + hex(stoppedAt) + " without returning");
    if (readRegister(sp) != callerSp)
        throw std::runtime_error(what + " returned with a different stack pointer");
    for (int i = 0; i < saved; ++i)
        if (readRegister(firstSaved + i) != 0x5A5A0000u + static_cast<uint32_t>(i))
            throw std::runtime_error(what + " did not preserve callee-saved register r" +
                                     std::to_string(firstSaved + i));
    return readRegister(0);
}

// The stack below the caller's stack pointer is painted before each call: the lowest byte that
// changed gives the depth the call reached, from the top of the stack. A word written with the
// paint's own value is not seen, so the figure can fall short by that word. Only what the call
// changed is painted again.
uint32_t EmulatedPedal::measureAndRepaintStack(uint32_t callerSp) {
    uint8_t* bytes = stackPages_.data();
    const uint32_t callerOffset = callerSp - EmulatedLayout::stackBottom;
    // The multiplication repeats the paint byte in all eight positions, so untouched stack is
    // skipped eight bytes at a time before the byte loop finds the exact place.
    constexpr uint64_t paintWord = 0x0101010101010101u * stackPaint;
    uint32_t low = 0;
    for (uint64_t w; low + 8 <= callerOffset; low += 8) {
        std::memcpy(&w, bytes + low, 8);
        if (w != paintWord) break;
    }
    while (low < callerOffset && bytes[low] == stackPaint) ++low;
    if (low == callerOffset) return 0;
    std::memset(bytes + low, stackPaint, callerOffset - low);
    // Rounded down to a word, since a changed byte means its word was in use. In a 0x4000-byte
    // stack a lowest change at 0x3FE2 counts from 0x3FE0 and gives 32 bytes.
    return EmulatedLayout::stackSize - (low & ~3u);
}

// Throws nothing, as it is called from within the emulator's callbacks; run() raises the message
// once execute has returned. Later faults are dropped, because execution may go on briefly before
// the halt takes effect.
void EmulatedPedal::fault(const std::string& message) {
    if (!violation_) {
        const std::optional<uint32_t> at = faultAddress();
        violation_ = at ? message + " (pc " + hex(*at) + ")" : message;
    }
    halt();
}

void EmulatedPedal::countInstructions(uint64_t n) {
    instructions_ += n;
    // Using up the budget exactly is allowed here; only going beyond it faults.
    if (instructions_ > budget_) fault(budgetExceeded());
}

void EmulatedPedal::countTranslation(uint64_t n) {
    translated_ += n;
    if (translated_ > options_.maxTranslatedInstructions)
        fault("the module's code kept the translator busy past " +
              std::to_string(options_.maxTranslatedInstructions) +
              " instructions, where a real module's is translated once");
}

std::string EmulatedPedal::budgetExceeded() const {
    return "the module did not return within " + std::to_string(budget_) + " instructions";
}

// Returns true if it recorded a fault. Fetches away from the code's pages give false, as they are
// not judged here.
bool EmulatedPedal::fetchOutsideCode(uint64_t address, uint64_t bytes) {
    const Area& c = regionArea(code);
    // Below the start: in the code's first page, or in the word before it, which an emulator
    // that fetches whole words brings in with the code's first halfword.
    if (c.empty() || address + 4 <= c.pages.begin || address >= c.pages.end) return false;
    if (address < c.range.begin) {
        // A fetch that starts before the first page and ends by the region's start touches no
        // code, so it is left alone.
        if (address < c.pages.begin && address + 4 <= c.range.begin) return false;
        fault(unmappedAccess("instruction fetch", address, static_cast<int>(bytes)));
        return true;
    }
    if (address + bytes <= c.range.end) return false;
    // The address reported is the first one outside: a 4-byte instruction at 0x101FFC in code
    // ending at 0x101FFE is reported at 0x101FFE.
    fault(pastEnd("instruction fetch", code, std::max(address, c.range.end),
                  static_cast<unsigned>(bytes)));
    return true;
}

std::optional<int> EmulatedPedal::regionJustBefore(uint64_t address) const {
    for (int r = 0; r < regionCount; ++r) {
        // Only the page after the end counts as an overrun. A region ending at 0x281FFC claims
        // 0x281FFC to 0x282FFB; farther addresses are not blamed on it.
        const Range& range = regionArea(r).range;
        if (address >= range.end && address < range.end + pageSize) return r;
    }
    return std::nullopt;
}

std::string EmulatedPedal::accessOutside(const char* kind, uint64_t address, int size) const {
    std::string m = std::string(kind) + " of " + std::to_string(size) + " bytes at " + hex(address);
    if (const auto r = regionJustBefore(address))
        return m + " past the end of " + regionNames[*r] + " (" + hex(regionArea(*r).range.begin) +
               " to " + hex(regionArea(*r).range.end) + ")";
    return m;
}

std::string EmulatedPedal::pastEnd(const char* kind, int region, uint64_t address,
                                   unsigned size) const {
    return std::string(kind) + " of " + std::to_string(size) + " bytes at " + hex(address) +
           " past the end of " + regionNames[region] + " (" + hex(regionArea(region).range.begin) +
           " to " + hex(regionArea(region).range.end) + ")";
}

std::string EmulatedPedal::forbiddenWrite(uint64_t address, unsigned size) const {
    return accessOutside("write", address, static_cast<int>(size)) +
           " outside the module's RAM, the stack and the buffer";
}

std::string EmulatedPedal::unmappedAccess(const char* kind, uint64_t address, int size) const {
    std::string m = accessOutside(kind, address, size);
    // Added only when accessOutside has not already named the region that was overrun.
    if (!regionJustBefore(address)) m += " outside mapped memory or against its protection";
    return m;
}

uint64_t EmulatedPedal::readFlag(uint64_t offset) {
    // Other offsets read as 0 without using up a step of the schedule, which matches the upper
    // bytes of a little-endian 1.
    if (offset != 0) return 0;
    const bool nonZero = schedule_.readsNonZero(flagReads_);
    ++flagReads_;
    return nonZero ? 1 : 0;
}

// Reads may cover the whole mapped buffer, beyond what the call may write, and give 0 past its end
// rather than a fault.
uint64_t EmulatedPedal::readBuffer(uint64_t offset, unsigned size) const {
    uint64_t v = 0;
    if (offset + size <= bufferPages_.size()) std::memcpy(&v, bufferPages_.data() + offset, size);
    return v;
}

void EmulatedPedal::writeBuffer(uint64_t offset, unsigned size, uint64_t value) {
    // The limit is the call's writable byte count, not the mapped size: with 384 bytes, a 4-byte
    // write at offset 380 fits and one at 382 faults without storing anything.
    if (offset + size <= writableBuffer_) {
        std::memcpy(bufferPages_.data() + offset, &value, size);
        return;
    }
    fault(forbiddenWrite(EmulatedLayout::buffer + offset, size));
}

#ifndef KESTROVAINE_DYNARMIC
// The null result makes makeEmulatedRunner fall back to Unicorn in a build without Dynarmic.
std::unique_ptr<EmulatedRunner> makeDynarmicPedal(const std::string&,
                                                  const EmulatedRunnerOptions&) {
    return nullptr;
}
#endif

}  // namespace pedal

std::unique_ptr<EmulatedRunner> makeEmulatedRunner(const std::string& imagePath,
                                                   const EmulatedRunnerOptions& options) {
    // Counting each instruction or modelling cycles selects Unicorn even if another emulator was
    // asked for. An exception from building the Dynarmic pedal is passed on, not answered with a
    // second try on Unicorn.
    const bool hooks = options.countEachInstruction || options.modelCycles;
    if (options.emulator != Emulator::unicorn && !hooks)
        if (auto fast = pedal::makeDynarmicPedal(imagePath, options)) return fast;
    return pedal::makeUnicornPedal(imagePath, options);
}

}  // namespace kestrovaine::host
