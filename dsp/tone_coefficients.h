#pragma once

#include <cmath>
#include <cstddef>
#include <utility>

#include "dsp/tone_stack.h"

// The tone stack's twelve coefficients from the smoothed bass, middle and treble values, for the
// baseline build and for the processors with a fused multiply-add instruction. Isa is a type of
// the caller's own, so that each build's copy is a function of its own; Isa::unrolled unrolls the
// sums where code size matters less than the loops' index arithmetic.

namespace tone_terms {

// The terms of the polynomials, in the row order of the numerator table.
enum Term { one, b, t, bb, m, bt, bbt, bm, mt, bbm, mm, bmm, mmt, bbmm, bmt, bbmt, bbmmt, bmmt };

// The denominator holds the nine terms without t, in this row order.
constexpr Term denominatorRowTerm[denominatorTerms] = {one, b, bb, m, bbm, mm, bm, bbmm, bmm};

// The order in which each coefficient adds its rows after the constant term. numEQ[0] adds
// b^2 m t (constant exactly 1, so the fused add is a plain one) right after m^2; denEQ[1], [3]
// and [5] take b m before m^2 and b m^2 before b^2 m^2.
constexpr int numeratorOrder[numeratorTerms] = {0, 1,  2,  3,  4,  5,  6,  7,  8,
                                                9, 10, 11, 12, 13, 14, 15, 16, 17};
constexpr int numeratorOrderFirst[numeratorTerms] = {0, 1,  2,  3,  4,  5,  6,  7,  8,
                                                     9, 10, 15, 11, 12, 13, 14, 16, 17};
constexpr int denominatorOrder[denominatorTerms] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr int denominatorOrderOdd[denominatorTerms] = {0, 1, 2, 3, 4, 6, 5, 8, 7};

template <typename Isa, int rows>
[[gnu::always_inline]] inline double evaluate(const double (&constants)[rows][toneCoefficients],
                                              const int (&order)[rows],
                                              const double (&rowValue)[rows], int k) {
    double sum = constants[order[0]][k];
    if constexpr (Isa::unrolled) {
        [&]<std::size_t... i>(std::index_sequence<i...>) {
            ((sum = std::fma(constants[order[i + 1]][k], rowValue[order[i + 1]], sum)), ...);
        }
        (std::make_index_sequence<rows - 1>{});
    } else {
        for (int i = 1; i < rows; ++i)
            sum = std::fma(constants[order[i]][k], rowValue[order[i]], sum);
    }
    return sum;
}

}  // namespace tone_terms

template <typename Isa>
[[gnu::always_inline]] inline void toneStackCoefficients(float bf, float mf, float tf,
                                                         double (&num)[toneCoefficients],
                                                         double (&den)[toneCoefficients]) {
    using namespace tone_terms;

    // Five products in single precision, then every term in double, each formed once so that all
    // twelve coefficients see the same value and the terms' cancellation across them holds.
    double term[numeratorTerms];
    term[one] = 1.0;
    term[b] = bf;
    term[m] = mf;
    term[t] = tf;
    term[bb] = bf * bf;
    term[bm] = mf * bf;
    term[bt] = tf * bf;
    term[mm] = mf * mf;
    term[mt] = mf * tf;
    term[bbt] = term[bb] * term[t];
    term[bbm] = term[m] * term[bb];
    term[bbmt] = term[mt] * term[bb];
    term[bmm] = term[mm] * term[b];
    term[mmt] = term[mm] * term[t];
    term[bbmm] = term[mm] * term[bb];
    term[bmt] = term[bm] * term[t];
    term[bbmmt] = term[mmt] * term[bb];
    term[bmmt] = term[bmm] * term[t];

    double denominatorTerm[denominatorTerms];
    for (int r = 0; r < denominatorTerms; ++r) denominatorTerm[r] = term[denominatorRowTerm[r]];

    auto coefficient = [&](int k) {
        num[k] = evaluate<Isa>(numeratorConstants, k == 0 ? numeratorOrderFirst : numeratorOrder,
                               term, k);
        den[k] =
            evaluate<Isa>(denominatorConstants, k % 2 == 1 ? denominatorOrderOdd : denominatorOrder,
                          denominatorTerm, k);
    };
    if constexpr (Isa::unrolled) {
        [&]<std::size_t... k>(std::index_sequence<k...>) {
            (coefficient(k), ...);
        }
        (std::make_index_sequence<toneCoefficients>{});
    } else {
        for (int k = 0; k < toneCoefficients; ++k) coefficient(k);
    }
}
