#pragma once

#include <wasm_simd128.h>

#include <cstdint>

#include "dsp/exact_fma.h"

// Four floats in one of WebAssembly's 128-bit vectors, and the exact fused multiply-add on all four
// at once, lane by lane exactFmaf: the products and sums in two vectors of doubles, each lane's
// sum rounded to float where that is correctly rounded, and all four lanes through exactFmaf where
// one is not (a midpoint between two floats, or the floats' subnormal range).

namespace float_lanes {

inline v128_t highHalf(v128_t v) {
    return wasm_i32x4_shuffle(v, v, 2, 3, 2, 3);
}

// The lanes of the sum x * y + z, in double, that exactFmaf sends to its exact path.
inline v128_t outsideFastPath(v128_t s) {
    const v128_t midpoint = wasm_i64x2_eq(wasm_v128_and(s, wasm_i64x2_const_splat(0x1FFFFFFF)),
                                          wasm_i64x2_const_splat(0x10000000));
    const v128_t tiny = wasm_v128_and(wasm_f64x2_lt(wasm_f64x2_abs(s), wasm_f64x2_splat(0x1p-126)),
                                      wasm_f64x2_ne(s, wasm_f64x2_splat(0.0)));
    return wasm_v128_or(midpoint, tiny);
}

inline v128_t exactFmaf(v128_t x, v128_t y, v128_t z) {
    auto sum = [](v128_t a, v128_t b, v128_t c) {
        return wasm_f64x2_add(
            wasm_f64x2_mul(wasm_f64x2_promote_low_f32x4(a), wasm_f64x2_promote_low_f32x4(b)),
            wasm_f64x2_promote_low_f32x4(c));
    };
    const v128_t low = sum(x, y, z);
    const v128_t high = sum(highHalf(x), highHalf(y), highHalf(z));
    if (wasm_v128_any_true(wasm_v128_or(outsideFastPath(low), outsideFastPath(high)))) [[unlikely]]
        return wasm_f32x4_make(
            ::exactFmaf(wasm_f32x4_extract_lane(x, 0), wasm_f32x4_extract_lane(y, 0),
                        wasm_f32x4_extract_lane(z, 0)),
            ::exactFmaf(wasm_f32x4_extract_lane(x, 1), wasm_f32x4_extract_lane(y, 1),
                        wasm_f32x4_extract_lane(z, 1)),
            ::exactFmaf(wasm_f32x4_extract_lane(x, 2), wasm_f32x4_extract_lane(y, 2),
                        wasm_f32x4_extract_lane(z, 2)),
            ::exactFmaf(wasm_f32x4_extract_lane(x, 3), wasm_f32x4_extract_lane(y, 3),
                        wasm_f32x4_extract_lane(z, 3)));
    return wasm_i32x4_shuffle(wasm_f32x4_demote_f64x2_zero(low), wasm_f32x4_demote_f64x2_zero(high),
                              0, 1, 4, 5);
}

}  // namespace float_lanes
