#pragma once

#include <cstdint>
#include <string>

#include "module/algorithm.h"

// The module descriptor at the start of ER_IROM, as the firmware reads it: five reserved words,
// the algorithm id, the name string's address, the two entries and an end marker, at the offsets
// a 32-bit pedal sees (module/algorithm.h holds them against its struct on ARM). inspect and the
// tests take its layout and expected values from here.

namespace kestrovaine::host::descriptor {

inline constexpr uint32_t reservedWords = 5;
inline constexpr uint32_t algorithmIdOffset = 0x14;
inline constexpr uint32_t nameOffset = 0x18;
inline constexpr uint32_t initOffset = 0x1C;
inline constexpr uint32_t processOffset = 0x20;
inline constexpr uint32_t endMarkerOffset = 0x24;
inline constexpr uint32_t size = 0x28;

inline constexpr uint32_t algorithmId = KESTROVAINE_ALGORITHM_ID;
inline constexpr uint32_t endMarker = KESTROVAINE_END_MARKER;

// The firmware shows the name on a small display; anything longer is not a module's name.
inline constexpr uint32_t maxNameLength = 63;

}  // namespace kestrovaine::host::descriptor

namespace kestrovaine::host {

// "0x0300000F": every address and word the loader and inspect print.
std::string hex32(uint32_t value);

}  // namespace kestrovaine::host
