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

#include "pedal/loader/kestrovaine_loader.h"

// A module image (ELF32, little-endian ARM, fully linked with its relocations kept) as the desktop
// sees it. The pedal's C loader (pedal/loader) checks it and places its three regions at bases
// the caller chooses; this adds what a desktop wants around it: the file read safely, the symbols
// and relocations as lists, and messages that name the section, symbol or relocation the loader
// refuses. Any refusal is an ImageError.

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
inline constexpr uint32_t maxRegionBytes = KV_MAX_REGION_BYTES;
inline constexpr uint64_t maxImageFileBytes = 64u << 20;
inline constexpr uint32_t maxSymbolNameLength = KV_MAX_NAME_LENGTH;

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
inline constexpr uint32_t abs32 = KV_R_ARM_ABS32;
inline constexpr uint32_t rel32 = KV_R_ARM_REL32;
inline constexpr uint32_t thmCall = KV_R_ARM_THM_CALL;
inline constexpr uint32_t thmJump24 = KV_R_ARM_THM_JUMP24;
inline constexpr uint32_t thmMovwAbsNc = KV_R_ARM_THM_MOVW_ABS_NC;
inline constexpr uint32_t thmMovtAbs = KV_R_ARM_THM_MOVT_ABS;
inline constexpr uint32_t thmJump19 = KV_R_ARM_THM_JUMP19;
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
    // What the C loader read: the regions, the FPU the image needs and its build attributes.
    const kv_image_info& info() const { return info_; }

    // Where a symbol ends up for the given bases.
    uint32_t addressOf(const SymbolInfo& symbol, const RegionBases& bases) const;

    // Places the image through the C loader for a double-precision FPU: each region's bytes into
    // memory[r] (at least regions()[r].size bytes; ER_IRAM zeroed), every relocation applied for
    // the bases, the descriptor checked.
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
    kv_image_info info_{};
};

}  // namespace kestrovaine::host
