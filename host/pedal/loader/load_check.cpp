/*
 * Checks loading by comparing two placements of one image. placeImage loads the image into buffers
 * of its own, and compareLoads takes two such results, checks how far each relocation site moved,
 * and then requires the remaining bytes to be equal. It collects its findings as text rather than
 * stopping at the first, and both placements must come from the image passed with them.
 */
#include "host/pedal/loader/load_check.h"

#include <cstring>
#include <tuple>

#include "host/pedal/loader/descriptor.h"

namespace kestrovaine::host {
namespace {

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    // Copying allows any alignment, which matters because a 32-bit Thumb instruction may start at
    // an address that is only halfword-aligned. The caller must keep the read inside the buffer.
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// The 16-bit immediate of a Thumb-2 MOVW/MOVT: imm4:i:imm3:imm8 over its two halfwords.
uint16_t thumbImm16(uint16_t hw1, uint16_t hw2) {
    // For the halfwords 0xF241 and 0x2034 the parts are 0x1000, 0, 0x200 and 0x34, which give
    // 0x1234.
    return static_cast<uint16_t>(((hw1 & 0x000F) << 12) | ((hw1 & 0x0400) << 1) |
                                 ((hw2 & 0x7000) >> 4) | (hw2 & 0x00FF));
}

}  // namespace

PlacedImage placeImage(const ElfImage& image, const RegionBases& bases) {
    PlacedImage l;
    l.bases = bases;
    std::array<std::span<uint8_t>, regionCount> spans;
    for (int r = 0; r < regionCount; ++r) {
        // Filled with a pattern, so that bytes the loader failed to write stand out.
        l.memory[r].assign(image.regions()[r].size, 0xA5);
        // The span points into the vector, which must not be resized before the load is done.
        spans[r] = l.memory[r];
    }
    l.loaded = image.load(bases, spans);
    return l;
}

std::vector<std::string> compareLoads(const ElfImage& image, const PlacedImage& a,
                                      const PlacedImage& b) {
    std::vector<std::string> problems;
    // Moves are differences modulo 2^32, so a region that moves down works too: from 0x20000000 to
    // 0x10000000 is 0xF0000000, and adding that wraps to the right address.
    const auto move = [&](Region r) { return b.bases[r] - a.bases[r]; };
    std::array<std::vector<bool>, regionCount> site;
    for (int r = 0; r < regionCount; ++r) site[r].assign(image.regions()[r].size, false);
    for (const auto& rel : image.relocations()) {
        const auto& sym = image.symbols()[rel.symbol];
        const Region from = rel.placeRegion;
        const uint32_t at = rel.place - image.regions()[from].linkAddress;
        const auto& ma = a.memory[from];
        const auto& mb = b.memory[from];
        const uint32_t wa = get32(ma, at), wb = get32(mb, at);
        // A symbol without a region is taken not to move.
        const uint32_t shift = sym.region ? move(*sym.region) : 0;
        uint32_t wanted = 0, got = 0;
        switch (rel.type) {
            case reloc::abs32:
                got = wb - wa;
                wanted = shift;
                break;
            case reloc::rel32:
                got = wb - wa;
                // The stored value is a distance, so the move of the place counts against that of
                // the target; within one region the two cancel.
                wanted = shift - move(from);
                break;
            case reloc::thmMovwAbsNc:
            case reloc::thmMovtAbs: {
                const auto imm = [&](const std::vector<uint8_t>& m) {
                    return thumbImm16(get16(m, at), get16(m, at + 2));
                };
                // The cast keeps the difference modulo 2^16, matching the way the relocation adds
                // to the immediate.
                got = static_cast<uint16_t>(imm(mb) - imm(ma));
                // For a move of 0x00130000 the MOVT immediate must grow by 0x13 and the MOVW one
                // by 0.
                wanted = rel.type == reloc::thmMovtAbs ? shift >> 16 : shift & 0xFFFF;
                break;
            }
            default:
                got = wb ^ wa;  // branches stay as linked
                break;
        }
        if (got != wanted)
            problems.push_back(relocationName(rel.type) + " at " + hex32(rel.place) + " against '" +
                               sym.name + "' moved by " + hex32(got) +
                               " between the two loads, not " + hex32(wanted));
        // Each relocation type handled here patches within four bytes, so those are exempt from
        // the byte comparison below.
        for (uint32_t k = 0; k < 4; ++k) site[from][at + k] = true;
    }
    for (int r = 0; r < regionCount; ++r)
        for (size_t i = 0; i < site[r].size(); ++i)
            if (!site[r][i] && a.memory[r][i] != b.memory[r][i]) {
                problems.push_back(std::string("byte ") + std::to_string(i) + " of " +
                                   regionNames[r] +
                                   " differs between the two loads but is no relocation site");
                // One report per region is enough, as a single fault could make thousands of bytes
                // differ.
                break;
            }
    const auto& da = a.loaded.descriptor;
    const auto& db = b.loaded.descriptor;
    // Addresses differ between the loads by design, so they are compared as distances from their
    // region's base.
    const auto offset = [](uint32_t address, uint32_t base) { return address - base; };
    if (da.name != db.name ||
        offset(da.nameAddress, a.bases[constants]) != offset(db.nameAddress, b.bases[constants]))
        problems.push_back("the descriptor's name string differs between the two loads");
    for (const auto& [ea, eb, which] : {std::tuple{da.initEntry, db.initEntry, "init"},
                                        std::tuple{da.processEntry, db.processEntry, "process"},
                                        std::tuple{a.loaded.entry, b.loaded.entry, "ELF"}})
        if (offset(ea, a.bases[code]) != offset(eb, b.bases[code]))
            problems.push_back(std::string("the ") + which +
                               " entry lies at different offsets in the two loads");
    return problems;
}

}  // namespace kestrovaine::host
