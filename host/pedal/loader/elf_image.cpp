#include "host/pedal/loader/elf_image.h"

#include <algorithm>

#include "host/pedal/loader/elf_stages.h"
#include "host/pedal/loader/image_file.h"

namespace kestrovaine::host {

std::string relocationName(uint32_t type) {
    switch (type) {
        case reloc::abs32:
            return "R_ARM_ABS32";
        case reloc::rel32:
            return "R_ARM_REL32";
        case reloc::thmCall:
            return "R_ARM_THM_CALL";
        case reloc::thmJump24:
            return "R_ARM_THM_JUMP24";
        case reloc::thmMovwAbsNc:
            return "R_ARM_THM_MOVW_ABS_NC";
        case reloc::thmMovtAbs:
            return "R_ARM_THM_MOVT_ABS";
        case reloc::thmJump19:
            return "R_ARM_THM_JUMP19";
        default:
            return "type " + std::to_string(type);
    }
}

ElfImage ElfImage::fromFile(const std::string& path) {
    return fromBytes(readRegularFile(path, maxImageFileBytes));
}

ElfImage ElfImage::fromBytes(std::vector<uint8_t> bytes) {
    ElfImage image;
    image.bytes_ = std::move(bytes);
    image.parse();
    return image;
}

void ElfImage::parse() {
    const elf::FileView f(bytes_);
    const elf::Headers headers = elf::readHeaders(f);
    const std::vector<elf::Section> sections = elf::readSections(f, headers);
    const elf::Regions regions = elf::findRegions(sections);
    elf::checkSegments(f, headers, regions);
    elf::checkEntry(headers.entry, regions);
    regions_ = regions.info;
    entry_ = headers.entry;
    elf::SymbolTable symtab = elf::readSymbols(f, sections, regions);
    relocations_ = elf::readRelocations(f, sections, regions, symtab);
    symbols_ = std::move(symtab.symbols);
    elf::checkDescriptorRelocations(relocations_, symbols_, regions_[code].linkAddress);

    for (uint32_t i = 1; i < symbols_.size(); ++i)
        if (symbols_[i].type != elf::sttSection) byName_.push_back(i);
    std::stable_sort(byName_.begin(), byName_.end(),
                     [&](uint32_t a, uint32_t b) { return symbols_[a].name < symbols_[b].name; });
    for (const elf::Section& s : sections)
        if (s.type == elf::shtArmAttributes) {
            attributesOffset_ = s.offset;
            attributesSize_ = s.size;
        }

    // A trial load where nothing moves, so that an image this accepts is one that loads.
    std::array<std::vector<uint8_t>, regionCount> scratch;
    std::array<std::span<uint8_t>, regionCount> memory;
    RegionBases bases{};
    for (int r = 0; r < regionCount; ++r) {
        scratch[r].resize(regions_[r].size);
        memory[r] = scratch[r];
        bases[r] = regions_[r].linkAddress;
    }
    load(bases, memory);
}

std::map<uint32_t, size_t> ElfImage::relocationCounts() const {
    std::map<uint32_t, size_t> counts;
    for (const Relocation& r : relocations_) ++counts[r.type];
    return counts;
}

std::optional<SymbolInfo> ElfImage::findSymbol(std::string_view name) const {
    const auto it =
        std::lower_bound(byName_.begin(), byName_.end(), name,
                         [&](uint32_t i, std::string_view n) { return symbols_[i].name < n; });
    if (it == byName_.end() || symbols_[*it].name != name) return std::nullopt;
    return symbols_[*it];
}

std::optional<SymbolInfo> ElfImage::symbolAt(Region region, uint32_t linkAddress) const {
    for (const SymbolInfo& s : symbols_) {
        if (s.region != region || (s.type != elf::sttFunc && s.type != elf::sttObject)) continue;
        const uint32_t start = s.type == elf::sttFunc ? s.value & ~1u : s.value;
        if (start == (linkAddress & (region == code ? ~1u : ~0u)) && !s.name.empty()) return s;
    }
    return std::nullopt;
}

std::span<const uint8_t> ElfImage::armAttributes() const {
    return std::span<const uint8_t>(bytes_).subspan(attributesOffset_, attributesSize_);
}

uint32_t ElfImage::addressOf(const SymbolInfo& symbol, const RegionBases& bases) const {
    if (!symbol.region) return symbol.value;
    return symbol.value - regions_[*symbol.region].linkAddress + bases[*symbol.region];
}

LoadedImage ElfImage::load(const RegionBases& bases,
                           const std::array<std::span<uint8_t>, regionCount>& memory) const {
    elf::mapRegions(bytes_, regions_, bases, memory);
    elf::applyRelocations(regions_, symbols_, relocations_, bases, memory);
    LoadedImage loaded;
    loaded.bases = bases;
    loaded.entry = entry_ - regions_[code].linkAddress + bases[code];
    loaded.descriptor = elf::checkDescriptor(regions_, bases, memory);
    return loaded;
}

}  // namespace kestrovaine::host
