#pragma once

#include <cstdint>
#include <map>
#include <span>

namespace kestrovaine::host {

// The numeric build attributes of the "aeabi" vendor's file scope in .ARM.attributes, by tag;
// string attributes are skipped. A malformed section is an ImageError naming the fault.
std::map<uint32_t, uint32_t> readAeabiAttributes(std::span<const uint8_t> section);

namespace attribute {
inline constexpr uint32_t fpArch = 10;     // Tag_FP_arch
inline constexpr uint32_t hardFpUse = 27;  // Tag_ABI_HardFP_use: 1 single precision only
}  // namespace attribute

}  // namespace kestrovaine::host
