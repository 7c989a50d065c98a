#pragma once

#include <cstdint>
#include <string>

// The module descriptor at the start of ER_IROM, as the firmware reads it: five reserved words,
// the algorithm id, the name string's address, the two entries and an end marker. The loader,
// inspect and the tests all take its layout and expected values from here.

namespace kestrovaine::host::descriptor {

inline constexpr uint32_t reservedWords = 5;
inline constexpr uint32_t algorithmIdOffset = 0x14;
inline constexpr uint32_t nameOffset = 0x18;
inline constexpr uint32_t initOffset = 0x1C;
inline constexpr uint32_t processOffset = 0x20;
inline constexpr uint32_t endMarkerOffset = 0x24;
inline constexpr uint32_t size = 0x28;

inline constexpr uint32_t algorithmId = 0x0300000F;
inline constexpr uint32_t endMarker = 0xFFAA55AA;

// The firmware shows the name on a small display; anything longer is not a module's name.
inline constexpr uint32_t maxNameLength = 63;

}  // namespace kestrovaine::host::descriptor

namespace kestrovaine::host {

// "0x0300000F": every address and word the loader and inspect print.
std::string hex32(uint32_t value);

}  // namespace kestrovaine::host
