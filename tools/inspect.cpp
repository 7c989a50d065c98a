#include "tools/inspect.h"

#include <iomanip>
#include <ostream>
#include <sstream>
#include <vector>

#include "dsp/section_table.h"
#include "host/loader/elf_image.h"
#include "knobs/knob_state.h"

namespace kestrovaine::tools {
namespace {

using host::ElfImage;
using host::Region;

std::string hex(uint32_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << v;
    return s.str();
}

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
    for (const char* knob : knobStateSymbols) e.push_back({knob, host::state});
    for (const char* clipper : {"xPrev", "xFIRAntiAliasing"}) e.push_back({clipper, host::state});
    for (const char* symbol : sectionSymbols) e.push_back({symbol, host::state});
    return e;
}

}  // namespace

int runInspect(const std::string& path, std::ostream& out, std::ostream& err) {
    std::vector<std::string> problems;
    out << "image " << path << "\n";
    try {
        const ElfImage image = ElfImage::fromFile(path);
        const auto& regions = image.regions();

        out << "regions\n";
        for (int r = 0; r < host::regionCount; ++r) {
            const auto& info = regions[r];
            out << "  " << std::left << std::setw(8) << host::regionNames[r] << std::right << " at "
                << hex(info.linkAddress) << "  " << std::setw(6) << info.size << " bytes  r"
                << (info.writable ? 'w' : '-') << (info.executable ? 'x' : '-') << "  "
                << (info.fileSize ? std::to_string(info.fileSize) + " bytes in the file"
                                  : "no file bytes")
                << "\n";
        }

        host::RegionBases bases{};
        std::vector<std::vector<uint8_t>> memory;
        std::array<std::span<uint8_t>, host::regionCount> spans;
        for (int r = 0; r < host::regionCount; ++r) {
            bases[r] = regions[r].linkAddress;
            memory.emplace_back(regions[r].size);
            spans[r] = memory.back();
        }
        const auto loaded = image.load(bases, spans);
        const auto& d = loaded.descriptor;
        out << "descriptor\n";
        out << "  reserved      ";
        for (uint32_t w : d.reserved) out << " " << hex(w);
        out << "\n  algorithm id   " << hex(d.algorithmId) << "\n  name           \"" << d.name
            << "\" at " << hex(d.nameAddress) << "\n  init entry     " << hex(d.initEntry)
            << "\n  process entry  " << hex(d.processEntry) << "\n  end marker     "
            << hex(d.endMarker) << "\n  ELF entry      " << hex(loaded.entry) << "\n";

        const auto expected = expectedSymbols();
        std::vector<std::string> missing;
        for (const Expected& e : expected) {
            const auto s = image.findSymbol(e.name);
            if (!s) {
                missing.push_back(e.name);
            } else if (s->region != e.region) {
                problems.push_back("symbol " + e.name + " is not in " +
                                   host::regionNames[e.region]);
            }
        }
        out << "symbols: " << expected.size() - missing.size() << " of " << expected.size()
            << " expected names found\n";
        if (!missing.empty()) {
            out << "  missing:";
            for (const auto& m : missing) out << " " << m;
            out << "\n";
            problems.push_back(std::to_string(missing.size()) + " expected symbols missing");
        }
        for (const auto& s : image.symbols())
            if (!s.defined && !s.name.empty()) problems.push_back("undefined symbol " + s.name);
        const auto absolute = image.findSymbol("Algorithm.axf");
        out << "  absolute symbol \"Algorithm.axf\": " << (absolute ? "present" : "absent") << "\n";

        out << "relocations\n";
        for (const auto& [type, count] : image.relocationCounts())
            out << "  " << std::left << std::setw(22) << host::relocationName(type) << std::right
                << count << "\n";
    } catch (const host::ImageError& e) {
        problems.push_back(e.what());
    }
    if (problems.empty()) {
        out << "valid\n";
        return 0;
    }
    out << "invalid\n";
    for (const auto& p : problems) out << "  " << p << "\n";
    err << "kestrovaine inspect: " << path << " is not a valid module image\n";
    return 1;
}

}  // namespace kestrovaine::tools
