#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Reads a module image (ELF32, little-endian ARM, fully linked with its relocations kept), places
// its three regions at bases the caller chooses, independently of each other, and checks the
// descriptor. Every offset, size and index taken from the file is checked before it is used, and
// every symbol and relocation target against its region; any fault is an ImageError whose message
// names the field or the entry that is wrong. The stages are in elf_stages.h.

namespace kestrovaine::host {

class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The file itself could not be read as an image: missing, not a regular file, too large.
class ImageFileError : public ImageError {
  public:
    using ImageError::ImageError;
};

// Bounds that keep a hostile file's cost linear and small. A Cortex-M7 module's regions are
// tens of kilobytes; a megabyte is far beyond any of them.
inline constexpr uint32_t maxRegionBytes = 1u << 20;
inline constexpr uint64_t maxImageFileBytes = 64u << 20;
inline constexpr uint32_t maxSymbolNameLength = 4096;

// The three regions, in the order of their link addresses.
enum Region : int { code = 0, constants = 1, state = 2 };
inline constexpr int regionCount = 3;
inline constexpr std::array<const char*, regionCount> regionNames = {"ER_IROM", "ER_SROM",
                                                                     "ER_IRAM"};

struct RegionInfo {
    uint32_t linkAddress = 0;
    uint32_t size = 0;      // bytes in memory
    uint32_t fileSize = 0;  // bytes taken from the file; the rest is zero
    uint32_t fileOffset = 0;
    uint32_t alignment = 1;
    bool writable = false;
    bool executable = false;
};

struct SymbolInfo {
    std::string name;
    uint32_t value = 0;  // link address; bit 0 set on Thumb functions
    uint32_t size = 0;
    uint8_t type = 0;              // STT_*
    uint8_t binding = 0;           // STB_*
    std::optional<Region> region;  // none for an absolute or undefined symbol
    bool defined = false;
};

// ELF relocation types of 32-bit ARM that the loader knows.
namespace reloc {
inline constexpr uint32_t abs32 = 2;
inline constexpr uint32_t rel32 = 3;
inline constexpr uint32_t thmCall = 10;
inline constexpr uint32_t thmJump24 = 30;
inline constexpr uint32_t thmMovwAbsNc = 47;
inline constexpr uint32_t thmMovtAbs = 48;
inline constexpr uint32_t thmJump19 = 51;
}  // namespace reloc

// "R_ARM_ABS32" and so on; "type N" for others.
std::string relocationName(uint32_t type);

struct Relocation {
    uint32_t type = 0;
    uint32_t place = 0;  // link address of the word or instruction
    Region placeRegion = code;
    uint32_t symbol = 0;  // index into symbols()
};

using RegionBases = std::array<uint32_t, regionCount>;

// The descriptor words as the loaded image holds them.
struct Descriptor {
    std::array<uint32_t, 5> reserved{};
    uint32_t algorithmId = 0;
    uint32_t nameAddress = 0;
    uint32_t initEntry = 0;
    uint32_t processEntry = 0;
    uint32_t endMarker = 0;
    std::string name;
};

struct LoadedImage {
    RegionBases bases{};
    Descriptor descriptor;
    uint32_t entry = 0;  // the ELF entry routine, Thumb bit included
};

class ElfImage {
  public:
    static ElfImage fromFile(const std::string& path);
    static ElfImage fromBytes(std::vector<uint8_t> bytes);

    const std::array<RegionInfo, regionCount>& regions() const { return regions_; }
    uint32_t entry() const { return entry_; }
    const std::vector<SymbolInfo>& symbols() const { return symbols_; }
    const std::vector<Relocation>& relocations() const { return relocations_; }
    std::map<uint32_t, size_t> relocationCounts() const;
    std::optional<SymbolInfo> findSymbol(std::string_view name) const;
    // The function or object symbol that starts at a link address of a region, if any.
    std::optional<SymbolInfo> symbolAt(Region region, uint32_t linkAddress) const;
    // The contents of .ARM.attributes; empty when the image has none.
    std::span<const uint8_t> armAttributes() const;

    // Where a symbol ends up for the given bases.
    uint32_t addressOf(const SymbolInfo& symbol, const RegionBases& bases) const;

    // Copies each region's bytes into memory[r] (at least regions()[r].size bytes, the rest
    // zeroed), applies every relocation for the bases and checks the descriptor.
    LoadedImage load(const RegionBases& bases,
                     const std::array<std::span<uint8_t>, regionCount>& memory) const;

  private:
    ElfImage() = default;
    void parse();

    std::vector<uint8_t> bytes_;
    std::array<RegionInfo, regionCount> regions_{};
    uint32_t entry_ = 0;
    std::vector<SymbolInfo> symbols_;
    std::vector<Relocation> relocations_;
    std::vector<uint32_t> byName_;  // symbol indices sorted by name, section symbols left out
    uint32_t attributesOffset_ = 0, attributesSize_ = 0;
};

}  // namespace kestrovaine::host
