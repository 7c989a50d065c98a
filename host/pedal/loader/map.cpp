/*
 * Copies the regions of an image from the file into the caller's memory for a chosen set of bases.
 * The checks on sizes, alignment and overlap come before the first write, so a refusal leaves that
 * memory untouched. The bytes land as linked; applyRelocations adds the moves to them and so must
 * run afterwards, once per mapping.
 */
#include <algorithm>

#include "host/pedal/loader/descriptor.h"
#include "host/pedal/loader/elf_stages.h"

namespace kestrovaine::host::elf {

void mapRegions(std::span<const uint8_t> file, const std::array<RegionInfo, regionCount>& regions,
                const RegionBases& bases,
                const std::array<std::span<uint8_t>, regionCount>& memory) {
    for (int r = 0; r < regionCount; ++r) {
        const RegionInfo& info = regions[r];
        if (memory[r].size() < info.size)
            fail(std::string("memory for ") + regionNames[r] + " holds " +
                 std::to_string(memory[r].size()) + " bytes, the region needs " +
                 std::to_string(info.size));
        // The alignment must not be zero here, which findRegions ensures.
        if (bases[r] % info.alignment)
            fail(std::string("base ") + hex32(bases[r]) + " of " + regionNames[r] +
                 " is not aligned to " + std::to_string(info.alignment) + " bytes");
        if (uint64_t{bases[r]} + info.size > 0x100000000ULL)
            fail(std::string(regionNames[r]) + " at base " + hex32(bases[r]) +
                 " runs past the end of the address space");
    }
    for (int a = 0; a < regionCount; ++a)
        for (int b = a + 1; b < regionCount; ++b)
            if (regions[a].size && regions[b].size &&
                bases[a] < bases[b] + uint64_t{regions[b].size} &&
                bases[b] < bases[a] + uint64_t{regions[a].size})
                fail(std::string("regions ") + regionNames[a] + " and " + regionNames[b] +
                     " overlap at the chosen bases");
    for (int r = 0; r < regionCount; ++r) {
        const RegionInfo& info = regions[r];
        // The whole span is cleared, including room beyond the region's size. A region without
        // file contents copies nothing below and so starts out as zeros.
        std::fill(memory[r].begin(), memory[r].end(), uint8_t{0});
        std::copy_n(file.begin() + info.fileOffset, info.fileSize, memory[r].begin());
    }
}

}  // namespace kestrovaine::host::elf
