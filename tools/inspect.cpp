/*
 * Checks a module image and prints what it finds. runInspect loads the file and hands it to
 * inspect, which prints its sections in a fixed order while a shared list of problems grows; the
 * image is valid when that list ends up empty. The image is placed at its own link addresses to
 * read the descriptor, then at two other base sets whose results are compared to test the
 * relocations. Name and attribute checks carry on after a problem so that one run can report
 * several, but a failed placement ends the inspection.
 */
#include "tools/inspect.h"

#include <iomanip>
#include <ostream>
#include <tuple>
#include <vector>

#include "dsp/section_table.h"
#include "host/audio/printable.h"
#include "host/pedal/emulated_pedal.h"
#include "host/pedal/loader/descriptor.h"
#include "host/pedal/loader/elf_image.h"
#include "host/pedal/loader/load_check.h"
#include "knobs/knob_state.h"

namespace kestrovaine::tools {
namespace {

using host::ElfImage;
using host::hex32;
using host::Region;
using host::RegionBases;

// A symbol name and the region it must lie in. checkSymbols treats a missing name and a wrong
// region as different problems.
struct Expected {
    std::string name;
    Region region;
};

// The names the image must carry: each entry point, each taper table and each state object.
std::vector<Expected> expectedSymbols() {
    std::vector<Expected> e = {{"algorithmHeader", host::code},
                               {"KestrovaineInit", host::code},
                               {"KestrovaineProcess", host::code},
                               {"pow4", host::constants},
                               {"pow0_5", host::constants}};
    // These names come from shared tables, so a knob or section added there is expected in the
    // image without a change here.
    for (const char* knob : knobStateSymbols) e.push_back({knob, host::state});
    for (const char* clipper : {"xPrev", "xFIRAntiAliasing"}) e.push_back({clipper, host::state});
    for (const char* symbol : sectionSymbols) e.push_back({symbol, host::state});
    return e;
}

// Two placements a host might choose, each region away from its link address and the regions in
// a different order, so that every relocation must be applied and each moves by its own amount.
// The displacements keep their low 16 bits clear, as MOVW/MOVT pairs need.
constexpr RegionBases basesA = {0x08000000, 0x08100000, 0x08200000};
// In the first set the addresses rise with the region index; here index 1 is lowest, then 2, then
// 0.
constexpr RegionBases basesB = {0x30200000, 0x00300000, 0x18000000};

// Names the code symbol at a placed address. Symbols are looked up by link address, so the placed
// base is taken off and the link address put back: with code placed at 0x08000000 and linked at
// 0x1000, 0x08000124 becomes 0x1124.
std::string entryName(const ElfImage& image, uint32_t address, const RegionBases& bases) {
    const uint32_t link = address - bases[host::code] + image.regions()[host::code].linkAddress;
    const auto s = image.symbolAt(host::code, link);
    return s ? host::printable(s->name, 200) : "(no symbol)";
}

// The addresses shown are those the image was linked for, not those of a placement. A region whose
// file size is zero is listed as having no file bytes.
void printRegions(const ElfImage& image, std::ostream& out) {
    out << "regions\n";
    for (int r = 0; r < host::regionCount; ++r) {
        const auto& info = image.regions()[r];
        out << "  " << std::left << std::setw(8) << host::regionNames[r] << std::right << " at "
            << hex32(info.linkAddress) << "  " << std::setw(6) << info.size << " bytes  r"
            << (info.writable ? 'w' : '-') << (info.executable ? 'x' : '-') << "  "
            << (info.fileSize ? std::to_string(info.fileSize) + " bytes in the file"
                              : "no file bytes")
            << "\n";
    }
}

// The descriptor is read from a placed image, so its entry addresses are placed ones too.
// entryName must get the bases of that same placement, or it would look up the wrong symbols.
void printDescriptor(const ElfImage& image, const host::PlacedImage& l, std::ostream& out) {
    const auto& d = l.loaded.descriptor;
    out << "descriptor\n  reserved      ";
    for (uint32_t w : d.reserved) out << " " << hex32(w);
    out << "\n  algorithm id   " << hex32(d.algorithmId) << "\n  name           \""
        << host::printable(d.name, 200) << "\" at " << hex32(d.nameAddress) << "\n  init entry     "
        << hex32(d.initEntry) << "  " << entryName(image, d.initEntry, l.bases)
        << "\n  process entry  " << hex32(d.processEntry) << "  "
        << entryName(image, d.processEntry, l.bases) << "\n  end marker     " << hex32(d.endMarker)
        << "\n  ELF entry      " << hex32(l.loaded.entry) << "  "
        << entryName(image, l.loaded.entry, l.bases) << "\n";
}

// The entries are what the descriptor points at; a symbol named for an entry that lies elsewhere
// says the image is not what its names claim.
void checkEntryNames(const ElfImage& image, const host::PlacedImage& l,
                     std::vector<std::string>& problems) {
    const auto& d = l.loaded.descriptor;
    for (const auto& [address, which, name] :
         {std::tuple{d.initEntry, "init", "KestrovaineInit"},
          std::tuple{d.processEntry, "process", "KestrovaineProcess"}}) {
        const auto s = image.findSymbol(name);
        // A missing name is passed over here, because both names are also on the list of
        // checkSymbols, which reports it.
        if (!s) continue;
        // The symbol is moved to the bases of this placement first, so that both sides of the
        // comparison are placed addresses.
        const uint32_t at = image.addressOf(*s, l.bases);
        if (at != address)
            problems.push_back(std::string("the descriptor's ") + which + " entry is " +
                               hex32(address) + ", but symbol " + name + " is at " + hex32(at));
    }
}

// Double precision in hardware, or single precision with the double routines in software.
void printFloatingPoint(const ElfImage& image, std::ostream& out,
                        std::vector<std::string>& problems) {
    // Indexed by the Tag_FP_arch value, so the order must not change. There are nine entries, 0 to
    // 8; a value of 9 or more prints as plain "FP arch" with its number.
    static const char* const archNames[] = {"none",      "VFPv1",     "VFPv2",
                                            "VFPv3",     "VFPv3-D16", "VFPv4",
                                            "VFPv4-D16", "FP-ARMv8",  "FPv5-D16"};
    const kv_image_info& info = image.info();
    // Finding either the multiply or the add routine is enough to count the software routines as
    // present.
    const bool softDoubles =
        image.findSymbol("__aeabi_dmul").has_value() || image.findSymbol("__aeabi_dadd");
    out << "floating point\n";
    // Without an FPU there is no precision to describe, so the function records the problem and
    // leaves out the rest.
    if (info.fp_arch == 0) {
        out << "  no FPU in the build attributes\n";
        problems.push_back("the image is not built for a Cortex-M7 FPU (no Tag_FP_arch)");
        return;
    }
    const bool singleOnly = info.fpu_needed == KV_FPU_SP_D16;
    out << "  " << (info.fp_arch < std::size(archNames) ? archNames[info.fp_arch] : "FP arch")
        << " (Tag_FP_arch " << info.fp_arch << "), "
        << (singleOnly ? "single precision only (Tag_ABI_HardFP_use 1)"
                       : "single and double precision")
        << "\n  " << (singleOnly ? "single-precision" : "double-precision")
        << " image; the software double routines are " << (softDoubles ? "present" : "absent")
        << "\n";
    // Single-precision hardware cannot do double arithmetic, so such an image needs the software
    // routines. For a double-precision image their absence is only printed.
    if (singleOnly && !softDoubles)
        problems.push_back("single-precision image without the software double routines");
}

// Looks up each expected name, then scans the symbol table for undefined ones. A symbol in the
// wrong region still counts as found, so the tally can be complete although a problem was
// recorded.
void checkSymbols(const ElfImage& image, std::ostream& out, std::vector<std::string>& problems) {
    const auto expected = expectedSymbols();
    std::vector<std::string> missing;
    for (const Expected& e : expected) {
        const auto s = image.findSymbol(e.name);
        if (!s) {
            missing.push_back(e.name);
        } else if (s->region != e.region) {
            problems.push_back("symbol " + e.name + " is not in " + host::regionNames[e.region]);
        }
    }
    out << "symbols: " << expected.size() - missing.size() << " of " << expected.size()
        << " expected names found\n";
    // However many names are missing, they make one problem that gives their count; the names
    // themselves are printed here.
    if (!missing.empty()) {
        out << "  missing:";
        for (const auto& m : missing) out << " " << m;
        out << "\n";
        problems.push_back(std::to_string(missing.size()) + " expected symbols missing");
    }
    // Unnamed entries are skipped because an ELF symbol table begins with an empty, undefined one
    // that says nothing about the image.
    for (const auto& s : image.symbols())
        if (!s.defined && !s.name.empty())
            problems.push_back("undefined symbol " + host::printable(s.name, 200));
    // For information only: whether this symbol is there has no effect on the verdict.
    const auto absolute = image.findSymbol("Algorithm.axf");
    out << "  absolute symbol \"Algorithm.axf\": " << (absolute ? "present" : "absent") << "\n";
}

std::string describe(const RegionBases& bases) {
    std::string s;
    for (int r = 0; r < host::regionCount; ++r)
        s += std::string(r ? ", " : "") + host::regionNames[r] + " " + hex32(bases[r]);
    return s;
}

void inspect(const ElfImage& image, std::ostream& out, std::vector<std::string>& problems) {
    printRegions(image, out);
    // Placing the image at its link addresses makes the descriptor show the addresses it was
    // linked for. If this placement throws, the exception leaves the function and runInspect
    // records it, so none of the later sections are printed.
    RegionBases link{};
    for (int r = 0; r < host::regionCount; ++r) link[r] = image.regions()[r].linkAddress;
    const host::PlacedImage atLink = host::placeImage(image, link);
    printDescriptor(image, atLink, out);
    checkEntryNames(image, atLink, problems);
    printFloatingPoint(image, out, problems);
    checkSymbols(image, out, problems);
    out << "relocations\n";
    for (const auto& [type, count] : image.relocationCounts())
        out << "  " << std::left << std::setw(22) << host::relocationName(type) << std::right
            << count << "\n";

    out << "loaded at two base sets\n  A: " << describe(basesA) << "\n  B: " << describe(basesB)
        << "\n";
    std::array<host::PlacedImage, 2> moved;
    for (int i = 0; i < 2; ++i) {
        try {
            moved[i] = host::placeImage(image, i == 0 ? basesA : basesB);
        } catch (const host::ImageError& e) {
            // Indexing the literal gives A for 0 and B for 1. The return skips the comparison,
            // which needs both placements, and the emulated pedal check after it.
            problems.push_back(std::string("at base set ") + "AB"[i] + ": " + e.what());
            return;
        }
    }
    // Each difference is already a message and joins the problems as it is. The line about
    // agreeing relocations appears only when there are none.
    const auto differences = host::compareLoads(image, moved[0], moved[1]);
    problems.insert(problems.end(), differences.begin(), differences.end());
    if (differences.empty())
        out << "  " << image.relocations().size()
            << " relocation sites moved with their targets; descriptor and entries agree\n";
    // An image the emulated pedal cannot place would pass here and fail in render.
    if (const auto problem = host::pedal::EmulatedPedal::layoutProblem(image))
        problems.push_back("the emulated pedal cannot place it: " + *problem);
}

}  // namespace

int runInspect(const std::string& path, std::ostream& out, std::ostream& err) {
    std::vector<std::string> problems;
    out << "image " << path << "\n";
    // An ImageFileError ends with a message on err and no verdict. An ImageError caught below
    // becomes a problem instead, so the report still closes with "invalid" and the reasons, after
    // whatever sections were already printed.
    try {
        inspect(ElfImage::fromFile(path), out, problems);
    } catch (const host::ImageFileError& e) {
        err << "kestrovaine inspect: " << e.what() << "\n";
        return 1;
    } catch (const host::ImageError& e) {
        problems.push_back(e.what());
    }
    if (problems.empty()) {
        out << "valid\n";
        return 0;
    }
    out << "invalid\n";
    for (const auto& p : problems) out << "  " << p << "\n";
    // The full list goes to out; err gets only the first problem, so a reason remains visible when
    // out is redirected.
    err << "kestrovaine inspect: " << path << " is not a valid module image: " << problems.front()
        << "\n";
    return 1;
}

}  // namespace kestrovaine::tools
