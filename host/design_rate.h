#pragma once

#include <cstdint>

namespace kestrovaine::host {

// The frame rate the module was voiced for. Its coefficients are fixed numbers, so at any other
// rate a host converts to this one and back.
#ifdef KESTROVAINE_DESIGN_RATE
inline constexpr uint32_t designRate = KESTROVAINE_DESIGN_RATE;
#else
inline constexpr uint32_t designRate = 48000;
#endif

}  // namespace kestrovaine::host
