/*
 * Checks that a module's descriptor is fit to use, in two steps. The first works on the symbol and
 * relocation lists and makes sure the three address words will follow their regions to other
 * bases. The second reads the words from region memory, so the regions must already be copied
 * there and relocated; it compares fixed values, then checks the name and both entries against the
 * chosen bases. The first mismatch throws, so a returned descriptor has passed them all.
 */
#include "host/pedal/loader/descriptor.h"

#include <algorithm>
#include <cstdio>

#include "host/pedal/loader/elf_stages.h"

namespace kestrovaine::host {

std::string hex32(uint32_t value) {
    // Two characters of prefix, eight digits and the NUL make 11.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

namespace elf {
namespace {

void checkEntryWord(uint32_t address, const char* which, const RegionInfo& c, uint32_t base) {
    if (!(address & 1))
        fail(std::string("descriptor: ") + which + " entry " + hex32(address) +
             " is not a Thumb address (bit 0 clear)");
    // Room for at least one halfword instruction.
    if (address - 1 < base || uint64_t{address} + 1 > uint64_t{base} + c.size)
        fail(std::string("descriptor: ") + which + " entry " + hex32(address) +
             " is not inside ER_IROM");
}

}  // namespace

// The three address words must move with their regions; without their relocations they would
// keep link addresses at any other base.
void checkDescriptorRelocations(const std::vector<Relocation>& relocations,
                                const std::vector<SymbolInfo>& symbols, uint32_t codeLink) {
    struct Word {
        uint32_t offset;
        const char* what;
        Region region;
    };
    for (const Word& w : {Word{descriptor::nameOffset, "name", constants},
                          Word{descriptor::initOffset, "initialisation entry", code},
                          Word{descriptor::processOffset, "processing entry", code}}) {
        // Places are link addresses, so the descriptor's offsets are added to the link address of
        // the code region, not to a load base.
        const auto it = std::find_if(relocations.begin(), relocations.end(), [&](const auto& r) {
            return r.placeRegion == code && r.place == codeLink + w.offset;
        });
        // The test for a missing entry must come first, as the others dereference it. Symbol
        // indices must already be in range. A symbol without a region compares unequal to the
        // wanted one and is refused too.
        if (it == relocations.end() || it->type != reloc::abs32 ||
            symbols[it->symbol].region != w.region)
            fail(std::string("descriptor: the ") + w.what + " word at offset " + hex32(w.offset) +
                 " carries no R_ARM_ABS32 relocation against " + regionNames[w.region]);
    }
}

Descriptor checkDescriptor(const std::array<RegionInfo, regionCount>& regions,
                           const RegionBases& bases,
                           const std::array<std::span<uint8_t>, regionCount>& memory) {
    const RegionInfo& c = regions[code];
    if (c.size < descriptor::size)
        fail("ER_IROM (" + std::to_string(c.size) + " bytes) is too small for the " +
             std::to_string(descriptor::size) + "-byte descriptor");
    const std::span<const uint8_t> d = memory[code];
    Descriptor desc;
    for (uint32_t i = 0; i < descriptor::reservedWords; ++i) desc.reserved[i] = get32(d, 4 * i);
    desc.algorithmId = get32(d, descriptor::algorithmIdOffset);
    desc.nameAddress = get32(d, descriptor::nameOffset);
    desc.initEntry = get32(d, descriptor::initOffset);
    desc.processEntry = get32(d, descriptor::processOffset);
    desc.endMarker = get32(d, descriptor::endMarkerOffset);
    for (uint32_t i = 0; i < descriptor::reservedWords; ++i)
        if (desc.reserved[i] != 0)
            fail("descriptor: reserved word " + std::to_string(i) + " is " +
                 hex32(desc.reserved[i]) + ", not 0");
    if (desc.algorithmId != descriptor::algorithmId)
        fail("descriptor: algorithm id " + hex32(desc.algorithmId) + " is not " +
             hex32(descriptor::algorithmId));
    if (desc.endMarker != descriptor::endMarker)
        fail("descriptor: end marker " + hex32(desc.endMarker) + " is not " +
             hex32(descriptor::endMarker));

    const RegionInfo& k = regions[constants];
    // The first comparison keeps the subtraction in the second from wrapping.
    if (desc.nameAddress < bases[constants] || desc.nameAddress - bases[constants] >= k.size)
        fail("descriptor: name string address " + hex32(desc.nameAddress) +
             " is not inside ER_SROM");
    // Memory may be larger than the region, so it is cut to the region's size first; a NUL beyond
    // the region must not end the name.
    const std::span<const uint8_t> rest =
        memory[constants].first(k.size).subspan(desc.nameAddress - bases[constants]);
    // One byte more than the longest name leaves room for its NUL: 63 characters end within these
    // 64 bytes. If no NUL turns up, a full window means the name is too long, while a shorter one,
    // say 10 bytes, means the region ended first.
    const auto room = rest.first(std::min<size_t>(rest.size(), descriptor::maxNameLength + 1));
    const auto nul = std::find(room.begin(), room.end(), uint8_t{0});
    if (nul == room.end())
        fail(room.size() > descriptor::maxNameLength
                 ? "descriptor: name string is longer than " +
                       std::to_string(descriptor::maxNameLength) + " characters"
                 : std::string("descriptor: name string is not NUL-terminated inside ER_SROM"));
    // An empty name passes, since there is no byte to test.
    for (auto p = room.begin(); p != nul; ++p)
        if (*p < 0x20 || *p > 0x7E)
            fail("descriptor: name string holds the unprintable byte " + hex32(*p));
    desc.name.assign(room.begin(), nul);

    checkEntryWord(desc.initEntry, "initialisation", c, bases[code]);
    checkEntryWord(desc.processEntry, "processing", c, bases[code]);
    return desc;
}

}  // namespace elf
}  // namespace kestrovaine::host
