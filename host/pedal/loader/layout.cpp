/*
 * Works out where the code, constants and state regions lie and checks that the ELF file describes
 * them consistently. findRegions builds the Regions from the sections; checkSegments then holds
 * the program headers against them, and checkEntry holds the entry address against the code
 * region. Both need the Regions that findRegions returns, and mapRegions later relies on the
 * alignments and file extents settled here.
 */
#include <algorithm>

#include "host/pedal/loader/descriptor.h"
#include "host/pedal/loader/elf_stages.h"

namespace kestrovaine::host::elf {
namespace {

bool overlap(uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize) {
    // The ranges are half-open, so neighbours may touch: 0x100 with size 0x10 does not overlap a
    // range starting at 0x110. An empty range overlaps nothing. The 64-bit sums cannot wrap for
    // the 32-bit values passed in.
    return aSize && bSize && a < b + bSize && b < a + aSize;
}

void checkAccess(const Regions& r) {
    const auto& c = r.info[code];
    const auto& k = r.info[constants];
    const auto& s = r.info[state];
    if (c.fileSize != c.size || !c.executable || c.writable)
        fail(std::string(regionNames[code]) + " must be read-execute code with file contents");
    if (k.fileSize != k.size || k.executable || k.writable)
        fail(std::string(regionNames[constants]) + " must be read-only data with file contents");
    if (s.fileSize != 0 || !s.writable || s.executable)
        fail(std::string(regionNames[state]) +
             " must be writable, not executable, with no file contents");
}

}  // namespace

Regions findRegions(const std::vector<Section>& sections) {
    // The three regions are the three allocated sections; anything else allocated would be lost.
    std::array<int, regionCount> found{-1, -1, -1};
    for (uint32_t i = 1; i < sections.size(); ++i) {
        const Section& s = sections[i];
        if (!(s.flags & shfAlloc)) continue;
        const auto it = std::find(regionNames.begin(), regionNames.end(), s.name);
        if (it == regionNames.end()) {
            // An empty section has nothing to load, so ignoring it loses nothing.
            if (s.size == 0) continue;
            fail("allocated section '" + s.name + "' is not one of ER_IROM, ER_SROM, ER_IRAM");
        }
        // The position in regionNames serves as the region number, so that array must keep the
        // order of the Region values.
        const auto r = static_cast<size_t>(it - regionNames.begin());
        if (found[r] >= 0) fail("region " + s.name + " appears twice");
        found[r] = static_cast<int>(i);
    }
    Regions regions;
    for (int r = 0; r < regionCount; ++r) {
        if (found[r] < 0) fail(std::string("region ") + regionNames[r] + " is missing");
        const Section& s = sections[static_cast<size_t>(found[r])];
        regions.section[r] = static_cast<uint32_t>(found[r]);
        RegionInfo& info = regions.info[r];
        const bool hasBytes = s.type == shtProgbits;
        if (!hasBytes && s.type != shtNobits)
            fail(s.name + ": section type " + std::to_string(s.type) +
                 " is neither PROGBITS nor NOBITS");
        info.linkAddress = s.addr;
        info.size = s.size;
        // A NOBITS section gets a file size of 0 whatever its memory size; checkAccess and
        // mapRegions tell regions without file contents by this.
        info.fileSize = hasBytes ? s.size : 0;
        info.fileOffset = hasBytes ? s.offset : 0;
        // ELF lets both 0 and 1 mean no constraint. Storing 1 keeps the remainders taken here and
        // in mapRegions from dividing by zero.
        info.alignment = s.align == 0 ? 1 : s.align;
        info.writable = (s.flags & shfWrite) != 0;
        info.executable = (s.flags & shfExec) != 0;
        if (s.size > maxRegionBytes)
            fail(s.name + " claims " + std::to_string(s.size) + " bytes, over the limit of " +
                 std::to_string(maxRegionBytes) + " bytes for a region");
        // A power of two shares no bit with the number below it: 8 & 7 is 0, but 12 & 11 is 8.
        if (info.alignment & (info.alignment - 1))
            fail(s.name + ": alignment " + std::to_string(info.alignment) +
                 " is not a power of two");
        if (info.alignment > maxRegionAlignment)
            fail(s.name + ": alignment " + std::to_string(info.alignment) + " is over " +
                 std::to_string(maxRegionAlignment) + " bytes");
        if (s.addr % info.alignment)
            fail(s.name + ": link address " + hex32(s.addr) + " is not aligned to " +
                 std::to_string(info.alignment) + " bytes");
        // Ending exactly at the top is allowed: 0xFFFFF000 plus 0x1000 gives 0x100000000, which
        // passes.
        if (uint64_t{s.addr} + s.size > 0x100000000ULL)
            fail(s.name + " runs past the end of the 32-bit address space");
    }
    checkAccess(regions);
    for (int a = 0; a < regionCount; ++a) {
        for (int b = a + 1; b < regionCount; ++b) {
            const RegionInfo& x = regions.info[a];
            const RegionInfo& y = regions.info[b];
            if (overlap(x.linkAddress, x.size, y.linkAddress, y.size))
                fail(std::string("regions ") + regionNames[a] + " and " + regionNames[b] +
                     " overlap");
            // Regions without file contents have a file size of 0 here and so cannot collide.
            if (overlap(x.fileOffset, x.fileSize, y.fileOffset, y.fileSize))
                fail(std::string("file contents of ") + regionNames[a] + " and " + regionNames[b] +
                     " overlap");
        }
    }
    return regions;
}

void checkSegments(const FileView& f, const Headers& h, const Regions& regions) {
    // Each loadable segment must be exactly one region, with that region's access.
    std::array<bool, regionCount> seen{};
    for (uint32_t i = 0; i < h.phnum; ++i) {
        const uint64_t at = h.phoff + uint64_t{i} * phdrSize;
        const std::span<const uint8_t> b = f.bytes();
        if (get32(b, at) != ptLoad) continue;
        const std::string what = "program header " + std::to_string(i);
        const uint32_t offset = get32(b, at + 4), vaddr = get32(b, at + 8);
        const uint32_t filesz = get32(b, at + 16), memsz = get32(b, at + 20);
        const uint32_t flags = get32(b, at + 24);
        f.need(offset, filesz, "contents of " + what);
        if (filesz > memsz) fail(what + ": file size exceeds memory size");
        int r = -1;
        for (int k = 0; k < regionCount; ++k)
            if (regions.info[k].linkAddress == vaddr && regions.info[k].size == memsz) r = k;
        if (r < 0) {
            // An empty segment that matches no region loads nothing and is passed over.
            if (memsz == 0) continue;
            fail(what + " at " + hex32(vaddr) + " (" + std::to_string(memsz) +
                 " bytes) is not one of the three regions");
        }
        const RegionInfo& info = regions.info[r];
        // The offset counts only when there are bytes to find at it; a segment for the state
        // region may carry any offset that lies within the file.
        if (filesz != info.fileSize || (filesz != 0 && offset != info.fileOffset))
            fail(what + " does not hold the file contents of " + regionNames[r]);
        // With the ELF bits R = 4, W = 2 and X = 1, code needs 5, constants 4 and state 6. Bits
        // above these three are ignored.
        const uint32_t wanted = pfR | (info.writable ? pfW : 0) | (info.executable ? pfX : 0);
        if ((flags & 7) != wanted) fail(what + ": access flags do not match " + regionNames[r]);
        if (seen[r]) fail(std::string("two segments for ") + regionNames[r]);
        seen[r] = true;
    }
    // Even an empty region must have its own segment.
    for (int r = 0; r < regionCount; ++r)
        if (!seen[r]) fail(std::string("no loadable segment for ") + regionNames[r]);
}

void checkEntry(uint32_t entry, const Regions& regions) {
    const RegionInfo& c = regions.info[code];
    // Bit 0 marks Thumb code, so the instruction starts at entry - 1 and its first halfword must
    // fit in the region. For code at 0x1000 with size 0x100, the highest entry accepted is 0x10FF.
    // An even entry, 0 included, is refused before the subtraction could wrap.
    if (!(entry & 1) || entry - 1 < c.linkAddress ||
        uint64_t{entry} + 1 > c.linkAddress + uint64_t{c.size})
        fail("ELF entry " + hex32(entry) + " is not a Thumb address inside ER_IROM");
}

}  // namespace kestrovaine::host::elf
