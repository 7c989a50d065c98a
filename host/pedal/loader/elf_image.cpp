/*
 * Wraps the C loader for desktop use. Building an image has the loader check the bytes, then
 * copies its regions, symbols and relocations into C++ lists that the lookups search. Loading
 * hands the same unchanged bytes to the loader again with the caller's bases and memory, then
 * reads the descriptor back from what was placed. A refusal at either point becomes an ImageError
 * whose text joins the place of the fault with the loader's status text.
 */
#include "host/pedal/loader/elf_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host/audio/printable.h"
#include "host/pedal/loader/descriptor.h"
#include "host/pedal/loader/image_file.h"

namespace kestrovaine::host {

std::string hex32(uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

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

namespace {

constexpr uint8_t sttSection = 3;
constexpr size_t shownNameLength = 200;

uint32_t read32(std::span<const uint8_t> b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The name of section `index` for a message, read within the file's bounds; empty where the
// headers do not lead to one.
std::string sectionName(std::span<const uint8_t> b, uint32_t index) {
    // The ELF header is 52 bytes long and each section header 40. This runs while reporting a
    // refused file, so no header field is relied on before it is compared with the file size; the
    // 64-bit offsets keep those sums from wrapping.
    if (b.size() < 52) return {};
    const uint64_t shoff = read32(b, 32);
    uint16_t shnum, shstrndx;
    std::memcpy(&shnum, b.data() + 48, 2);
    std::memcpy(&shstrndx, b.data() + 50, 2);
    const auto header = [&](uint32_t i) { return shoff + uint64_t{i} * 40; };
    // header(shnum) is the end of the whole table, so this one test covers both headers read
    // below.
    if (index >= shnum || shstrndx >= shnum || header(shnum) > b.size()) return {};
    const uint64_t names = read32(b, header(shstrndx) + 16);
    const uint64_t namesSize = read32(b, header(shstrndx) + 20);
    const uint64_t at = read32(b, header(index));
    if (names + namesSize > b.size() || at >= namesSize) return {};
    const auto* begin = reinterpret_cast<const char*>(b.data() + names + at);
    // The name stops at its NUL or at the end of the string table, whichever comes first.
    return std::string(begin, strnlen(begin, namesSize - at));
}

std::string symbolName(std::span<const uint8_t> b, const kv_image_info& info, uint32_t index) {
    kv_symbol s{};
    if (kv_symbol_at(b.data(), b.size(), &info, index, &s) != KV_OK)
        return "symbol " + std::to_string(index);
    // Section symbols usually have no name of their own, so the message shows their region's name
    // instead.
    if (s.name[0] == 0 && s.type == sttSection && s.region < regionCount)
        return regionNames[s.region];
    return printable(s.name, shownNameLength);
}

// Where a refusal lies, in the words of the image: the section, program header, region, symbol,
// relocation or descriptor word the C loader names.
std::string where(std::span<const uint8_t> b, const kv_image_info& info, const kv_fault& fault) {
    const uint32_t i = fault.item;
    switch (fault.kind) {
        case KV_ITEM_SECTION: {
            const std::string name = sectionName(b, i);
            return "section " + std::to_string(i) +
                   (name.empty() ? "" : " (" + printable(name, shownNameLength) + ")");
        }
        case KV_ITEM_SEGMENT:
            return "program header " + std::to_string(i);
        case KV_ITEM_REGION: {
            if (i >= regionCount) return "region " + std::to_string(i);
            const kv_region_info& r = info.region[i];
            return std::string(regionNames[i]) + " (" + std::to_string(r.size) + " bytes at " +
                   hex32(r.link_address) + ", aligned to " + std::to_string(r.alignment) + ")";
        }
        case KV_ITEM_SYMBOL: {
            kv_symbol s{};
            if (kv_symbol_at(b.data(), b.size(), &info, i, &s) != KV_OK)
                return "symbol " + std::to_string(i);
            return "symbol " + std::to_string(i) + " '" + symbolName(b, info, i) + "' (" +
                   std::to_string(s.size) + " bytes at " + hex32(s.value) + ")";
        }
        case KV_ITEM_RELOCATION: {
            kv_relocation rel{};
            if (kv_relocation_at(b.data(), b.size(), &info, i, &rel) != KV_OK)
                return "relocation " + std::to_string(i);
            return relocationName(rel.type) + " at " + hex32(rel.place) + " against '" +
                   symbolName(b, info, rel.symbol) + "'";
        }
        case KV_ITEM_DESCRIPTOR:
            return "descriptor word at offset " + hex32(i);
        case KV_ITEM_NONE:
            break;
    }
    return {};
}

[[noreturn]] void refuse(std::span<const uint8_t> b, const kv_image_info& info, kv_status status,
                         const kv_fault& fault) {
    const std::string at = where(b, info, fault);
    // A fault without a place leaves the status text alone, with no colon before it.
    throw ImageError((at.empty() ? "" : at + ": ") + kv_status_text(status));
}

}  // namespace

ElfImage ElfImage::fromFile(const std::string& path) {
    return fromBytes(readRegularFile(path, maxImageFileBytes));
}

// The constructor is private, so images are made here, and a caller never gets one that has not
// been parsed.
ElfImage ElfImage::fromBytes(std::vector<uint8_t> bytes) {
    ElfImage image;
    image.bytes_ = std::move(bytes);
    image.parse();
    return image;
}

void ElfImage::parse() {
    const kv_status status = kv_check(bytes_.data(), bytes_.size(), &info_);
    // The loader leaves the fault in info_ on refusal, and the message also draws on the regions
    // there.
    if (status != KV_OK) refuse(bytes_, info_, status, info_.fault);
    for (int r = 0; r < regionCount; ++r) {
        const kv_region_info& c = info_.region[r];
        // The loader's region numbers are used directly as Region values here and below, so both
        // numberings must stay in the same order.
        regions_[r] = {c.link_address, c.size,          c.file_size,      c.file_offset,
                       c.alignment,    c.writable == 1, c.executable == 1};
    }
    entry_ = info_.entry;
    // Entry 0, the null symbol of ELF, keeps its defaults. It stays in the list so that the symbol
    // indices in relocations need no shift.
    symbols_.assign(info_.symbol_count, {});
    for (uint32_t i = 1; i < info_.symbol_count; ++i) {
        kv_symbol s{};
        kv_symbol_at(bytes_.data(), bytes_.size(), &info_, i, &s);
        SymbolInfo& out = symbols_[i];
        out.name = s.name;
        if (out.name.empty() && s.type == sttSection && s.region < regionCount)
            out.name = regionNames[s.region];
        out.value = s.value;
        out.size = s.size;
        out.type = s.type;
        out.binding = s.binding;
        if (s.region < regionCount) out.region = static_cast<Region>(s.region);
        out.defined = s.defined != 0;
    }
    // One index runs through the relocations of both regions, so the loop covers the sum of their
    // counts.
    const uint32_t count =
        info_.region[code].relocation_count + info_.region[constants].relocation_count;
    relocations_.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        kv_relocation rel{};
        kv_relocation_at(bytes_.data(), bytes_.size(), &info_, i, &rel);
        relocations_[i] = {rel.type, rel.place, static_cast<Region>(rel.place_region), rel.symbol};
    }
    // Section symbols stay out because they were given region names above; otherwise a search for
    // ER_IROM could return one of them.
    for (uint32_t i = 1; i < symbols_.size(); ++i)
        if (symbols_[i].type != sttSection) byName_.push_back(i);
    // Being stable, the sort keeps symbols of equal name in table order, so findSymbol returns the
    // one with the lowest index.
    std::stable_sort(byName_.begin(), byName_.end(),
                     [&](uint32_t a, uint32_t b) { return symbols_[a].name < symbols_[b].name; });
}

std::map<uint32_t, size_t> ElfImage::relocationCounts() const {
    std::map<uint32_t, size_t> counts;
    for (const Relocation& r : relocations_) ++counts[r.type];
    return counts;
}

std::optional<SymbolInfo> ElfImage::findSymbol(std::string_view name) const {
    // Needs byName_ sorted by the same comparison that parse() uses. The result of lower_bound may
    // be the next greater name, hence the equality test after it.
    const auto it =
        std::lower_bound(byName_.begin(), byName_.end(), name,
                         [&](uint32_t i, std::string_view n) { return symbols_[i].name < n; });
    if (it == byName_.end() || symbols_[*it].name != name) return std::nullopt;
    return symbols_[*it];
}

std::optional<SymbolInfo> ElfImage::symbolAt(Region region, uint32_t linkAddress) const {
    constexpr uint8_t sttObject = 1, sttFunc = 2;
    for (const SymbolInfo& s : symbols_) {
        if (s.region != region || (s.type != sttFunc && s.type != sttObject)) continue;
        // A function's value carries the Thumb bit, so it is cleared on both sides: a function
        // with value 0x0300000F starts at 0x0300000E and is found by either address in the code
        // region. Elsewhere the address must match exactly. Among several symbols at one address,
        // the first named one in the table wins.
        const uint32_t start = s.type == sttFunc ? s.value & ~1u : s.value;
        if (start == (linkAddress & (region == code ? ~1u : ~0u)) && !s.name.empty()) return s;
    }
    return std::nullopt;
}

uint32_t ElfImage::addressOf(const SymbolInfo& symbol, const RegionBases& bases) const {
    if (!symbol.region) return symbol.value;
    // Keeps the symbol's offset in its region: value 0x101 linked at 0 and placed at 0x20000000
    // gives 0x20000101, Thumb bit included. Unsigned arithmetic makes this right for a base below
    // the link address too.
    return symbol.value - regions_[*symbol.region].linkAddress + bases[*symbol.region];
}

LoadedImage ElfImage::load(const RegionBases& bases,
                           const std::array<std::span<uint8_t>, regionCount>& memory) const {
    kv_placement placement{};
    for (int r = 0; r < regionCount; ++r) {
        placement.base[r] = bases[r];
        placement.memory[r] = memory[r].data();
        // Capacity is a 32-bit field; clamping keeps a larger buffer from being truncated to a
        // small number.
        placement.capacity[r] = static_cast<uint32_t>(
            std::min<size_t>(memory[r].size(), std::numeric_limits<uint32_t>::max()));
    }
    // The emulated pedals have a double-precision FPU, which runs both images.
    const kv_target target{KV_FPU_DP_D16};
    kv_loaded loaded{};
    const kv_status status = kv_place(bytes_.data(), bytes_.size(), &target, &placement, &loaded);
    if (status != KV_OK) refuse(bytes_, info_, status, loaded.fault);

    LoadedImage out;
    out.bases = bases;
    out.entry = loaded.entry;
    Descriptor& d = out.descriptor;
    // Read after placement, so address words are already relocated to the chosen bases.
    const std::span<const uint8_t> words = memory[code];
    for (uint32_t i = 0; i < descriptor::reservedWords; ++i) d.reserved[i] = read32(words, 4 * i);
    d.algorithmId = read32(words, descriptor::algorithmIdOffset);
    d.nameAddress = read32(words, descriptor::nameOffset);
    d.initEntry = loaded.init_entry;
    d.processEntry = loaded.process_entry;
    d.endMarker = read32(words, descriptor::endMarkerOffset);
    // The loader found the name NUL-terminated inside ER_SROM.
    const auto* name = reinterpret_cast<const char*>(memory[constants].data() +
                                                     (d.nameAddress - bases[constants]));
    d.name.assign(name, strnlen(name, descriptor::maxNameLength + 1));
    return out;
}

}  // namespace kestrovaine::host
