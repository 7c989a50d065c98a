/*
 * Checks the software fused multiply-adds against the processor's own instruction, bit for bit, on
 * random operands chosen to be hard to round. Each operand class makes triples x, y, z from an
 * engine it is handed; firstMismatch spreads them over threads and passes each to the mismatch
 * overload for its type. That overload takes the hardware result as the truth and tries the scalar
 * form first, then the other forms built in. An empty string means agreement all the way up, and a
 * text describes a failure. Callers must ask processorHasFma before anything here runs the
 * instruction.
 */
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/exact_fma.h"
#include "targets/blocks128/chained_fma.h"
#if defined(KV_EXACT_FMA_PAIRS)
#include "targets/blocks128/float_lanes.h"
#endif

// This processor's fused multiply-add instruction. Where several operands are NaN, x86 returns
// the first in the order the instruction form multiplies and adds them; the form here takes
// them as x * y + z, so that x comes first, then y, then z.
inline double hardwareFma(double x, double y, double z) {
    // y is both an input and the destination, so it holds the result afterwards. Written as
    // assembly, the operation is done by the processor at run time and cannot be folded into a
    // constant by the compiler.
    asm("vfmadd213sd %2, %1, %0" : "+x"(y) : "x"(x), "x"(z));
    return y;
}
inline float hardwareFmaf(float x, float y, float z) {
    asm("vfmadd213ss %2, %1, %0" : "+x"(y) : "x"(x), "x"(z));
    return y;
}

// On a processor without the instruction, hardwareFma and hardwareFmaf would stop the program with
// an illegal instruction.
inline bool processorHasFma() {
    return __builtin_cpu_supports("fma");
}

// The operands in the order x, y, z of x * y + z.
template <typename T>
using Triple = std::array<T, 3>;

// Random operands by class, each class a generator of triples from a 64-bit engine.
template <typename T>
struct OperandClass {
    const char* name;
    // Threads share one class object and call this at the same time, each with its own engine, so
    // a generator must keep no state of its own.
    std::function<Triple<T>(std::mt19937_64&)> make;
};

namespace fma_cases {

using exact_fma::fromBits;

// A double with a random significand and sign and a biased exponent in [lo, hi).
inline double withExponent(std::mt19937_64& g, int lo, int hi) {
    const auto e =
        static_cast<uint64_t>(lo + static_cast<int>(g() % static_cast<uint64_t>(hi - lo)));
    // The mask keeps the sign and the 52 significand bits and clears the exponent field for e. The
    // bias is 1023, so the range 1003 to 1043 gives magnitudes from 2^-20 to just under 2^20. A
    // biased exponent of 0 gives zero or a subnormal, and a hi of 2047 leaves out infinities and
    // NaNs.
    return fromBits(static_cast<uint64_t>((g() & 0x800FFFFFFFFFFFFFull) | e << 52));
}
inline float withExponentF(std::mt19937_64& g, int lo, int hi) {
    const auto e =
        static_cast<uint32_t>(lo + static_cast<int>(g() % static_cast<uint64_t>(hi - lo)));
    // The same layout with 23 significand bits and a bias of 127; here a hi of 255 leaves out
    // infinities and NaNs.
    return fromBits((static_cast<uint32_t>(g()) & 0x807FFFFFu) | e << 23);
}

// A value with a short significand, so that exact sums land on ties.
inline double shortSignificand(std::mt19937_64& g, int bits, int exponent) {
    // Setting bit number bits fixes the leading one, so m has bits + 1 significant bits and the
    // result lies between 2^exponent and 2^(exponent + 1). With 26 bits and exponent 3 that is 8
    // up to just under 16.
    const double m = static_cast<double>((g() % (uint64_t{1} << bits)) | uint64_t{1} << bits);
    return std::ldexp((g() & 1) != 0 ? m : -m, exponent - bits);
}

// Zeros, infinities, NaNs of several payloads, both signs, the extremes of each range.
inline double special(std::mt19937_64& g) {
    static constexpr uint64_t values[] = {
        0x0000000000000000, 0x7FF0000000000000, 0x7FF8000000000000, 0x7FF8000000000123,
        0x7FF0000000000001, 0x7FF4000000000ABC, 0x0000000000000001, 0x000FFFFFFFFFFFFF,
        0x0010000000000000, 0x7FEFFFFFFFFFFFFF, 0x3FF0000000000000, 0x3CA0000000000000,
    };
    // The table holds patterns without a sign; the sign bit is drawn separately, so each value
    // turns up in both signs.
    return fromBits(static_cast<uint64_t>(values[g() % std::size(values)] | (g() & 1) << 63));
}
inline float specialF(std::mt19937_64& g) {
    static constexpr uint32_t values[] = {
        0x00000000, 0x7F800000, 0x7FC00000, 0x7FC01234, 0x7F800001, 0x7FA00ABC,
        0x00000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0x3F800000, 0x33800000,
    };
    return fromBits(values[g() % std::size(values)] | static_cast<uint32_t>(g() & 1) << 31);
}

inline std::vector<OperandClass<double>> doubleClasses() {
    using D = Triple<double>;
    return {
        {"any bits",
         [](std::mt19937_64& g) {
             // An operand is an infinity or NaN about once in 2048 draws, and the exponents are
             // mostly far apart, which is why the narrower classes follow.
             return D{fromBits(uint64_t{g()}), fromBits(uint64_t{g()}), fromBits(uint64_t{g()})};
         }},
        {"exponents close together",
         [](std::mt19937_64& g) {
             return D{withExponent(g, 1003, 1043), withExponent(g, 1003, 1043),
                      withExponent(g, 1003, 1043)};
         }},
        {"near cancellation",
         [](std::mt19937_64& g) {
             const double x = withExponent(g, 900, 1150), y = withExponent(g, 900, 1150);
             // The addend is the negated product moved by at most 1000 * 2^-60, about four units
             // in the last place of a double. The leading bits cancel, and the result is made of
             // the low bits of the product that a separate multiplication would round away.
             return D{x, y, -x * y * (1 + std::ldexp(static_cast<double>(g() % 2001) - 1000, -60))};
         }},
        {"exact cancellation",
         [](std::mt19937_64& g) {
             // Both factors have 27 significant bits, so the product needs at most 54 and the
             // rounded x * y loses one bit at most. The fused result is zero or just that lost
             // bit.
             const double x = shortSignificand(g, 26, 0), y = shortSignificand(g, 26, 3);
             return D{x, y, -(x * y)};
         }},
        {"ties",
         [](std::mt19937_64& g) {
             // The product of two such factors ends at 2^-52 at the lowest. That is half a unit in
             // the last place once the product reaches 2, so it may already be a tie before z is
             // added.
             const double x = 1 + std::ldexp(static_cast<double>(g() % (1u << 26)), -26);
             const double y = 1 + std::ldexp(static_cast<double>(g() % (1u << 26)), -26);
             // z is below 2^-52 in steps of 2^-60. For a product between 1 and 2, 128 steps are
             // 2^-53, exactly half a unit, while 127 or 129 fall just beside the tie.
             const double z =
                 std::ldexp(static_cast<double>(g() % 256), -60) * ((g() & 1) ? 1 : -1);
             return D{x, (g() & 1) ? y : -y, z};
         }},
        {"tiny products, subnormal addends",
         [](std::mt19937_64& g) {
             // The addend is subnormal or in the lowest normal binade, since the mask leaves one
             // exponent bit. The product is often far below the smallest subnormal: exponents 300
             // and 200 give about 2^-1546, which can matter only to the rounding.
             return D{withExponent(g, 0, 600), withExponent(g, 0, 500),
                      fromBits(static_cast<uint64_t>(g() & 0x801FFFFFFFFFFFFFull))};
         }},
        {"results near and in the subnormal range",
         [](std::mt19937_64& g) {
             const int ex = 1 + static_cast<int>(g() % 1000);
             return D{withExponent(g, ex, ex + 1), withExponent(g, 1 - ex, 80 - ex),
                      withExponent(g, 0, 60)};
         }},
        {"subnormal factors",
         [](std::mt19937_64& g) {
             return D{fromBits(static_cast<uint64_t>(g() & 0x800FFFFFFFFFFFFFull)),
                      withExponent(g, 1023, 2046), withExponent(g, 0, 1400)};
         }},
        {"overflow",
         [](std::mt19937_64& g) {
             // The first factor is at least 2^777 and the second may exceed 2^376, so results fall
             // on both sides of the overflow limit at 2^1024.
             return D{withExponent(g, 1800, 2047), withExponent(g, 1000, 1400),
                      withExponent(g, 1900, 2047)};
         }},
        {"huge exponent gaps",
         [](std::mt19937_64& g) {
             // In the first form the addend usually dwarfs the product. In the second the product
             // is at least 2^154 and the addend below 2^-123, too small to do more than tip the
             // rounding.
             return (g() & 1) ? D{withExponent(g, 900, 1100), withExponent(g, 900, 1100),
                                  withExponent(g, 1150, 1900)}
                              : D{withExponent(g, 1100, 1600), withExponent(g, 1100, 1600),
                                  withExponent(g, 1, 900)};
         }},
        {"zeros, infinities, NaNs",
         [](std::mt19937_64& g) {
             // About two operands in three are special and the rest ordinary, so that special
             // values also meet normal ones.
             auto pick = [&] { return (g() % 3) ? special(g) : withExponent(g, 1, 2047); };
             return D{pick(), pick(), pick()};
         }},
    };
}

inline std::vector<OperandClass<float>> floatClasses() {
    using F = Triple<float>;
    auto bits32 = [](std::mt19937_64& g) { return fromBits(static_cast<uint32_t>(g())); };
    return {
        {"any bits",
         [bits32](std::mt19937_64& g) {
             return F{bits32(g), bits32(g), bits32(g)};
         }},
        {"exponents close together",
         [](std::mt19937_64& g) {
             return F{withExponentF(g, 117, 137), withExponentF(g, 117, 137),
                      withExponentF(g, 117, 137)};
         }},
        {"near cancellation",
         [](std::mt19937_64& g) {
             const float x = withExponentF(g, 100, 150), y = withExponentF(g, 100, 150);
             // The product of two floats has at most 48 significant bits and so is exact in
             // double; only the final cast rounds. The shift of up to 1000 * 2^-30 is about eight
             // units in the last place of a float.
             const double p = static_cast<double>(x) * y;
             return F{x, y,
                      static_cast<float>(-p * (1 + std::ldexp(double(g() % 2001) - 1000, -30)))};
         }},
        {"ties",
         [](std::mt19937_64& g) {
             // The product ends at 2^-24 at the lowest, half a unit for a result between 1 and 2.
             // With z at 0 such a product is a tie, and one step of 2^-32 puts it just beside.
             const float x = 1 + std::ldexp(static_cast<float>(g() % (1u << 12)), -12);
             const float y = 1 + std::ldexp(static_cast<float>(g() % (1u << 12)), -12);
             const float z = std::ldexp(static_cast<float>(g() % 256), -32) * ((g() & 1) ? 1 : -1);
             return F{x, (g() & 1) ? y : -y, z};
         }},
        {"results near and in the subnormal range",
         [](std::mt19937_64& g) {
             // Exponents 100 and 20 give a product near 2^-27 * 2^-107 = 2^-134, between the
             // smallest subnormal 2^-149 and the smallest normal 2^-126.
             const int ex = 1 + static_cast<int>(g() % 120);
             return F{withExponentF(g, ex, ex + 1), withExponentF(g, 1, 40),
                      fromBits(static_cast<uint32_t>(g()) & 0x80FFFFFFu)};
         }},
        {"subnormal factors",
         [](std::mt19937_64& g) {
             return F{fromBits(static_cast<uint32_t>(g()) & 0x807FFFFFu),
                      withExponentF(g, 127, 254), withExponentF(g, 0, 140)};
         }},
        {"overflow",
         [](std::mt19937_64& g) {
             return F{withExponentF(g, 200, 255), withExponentF(g, 127, 200),
                      withExponentF(g, 230, 255)};
         }},
        {"huge exponent gaps",
         [](std::mt19937_64& g) {
             // The product is below 2^-54 and the addend at least 2^23, so the right result is the
             // addend itself.
             return F{withExponentF(g, 1, 100), withExponentF(g, 1, 100),
                      withExponentF(g, 150, 255)};
         }},
        {"zeros, infinities, NaNs",
         [](std::mt19937_64& g) {
             auto pick = [&] { return (g() % 3) ? specialF(g) : withExponentF(g, 1, 255); };
             return F{pick(), pick(), pick()};
         }},
    };
}

template <typename T>
std::string describe(const Triple<T>& t, T got, T want) {
    char text[256];
    // The bits are printed beside the value because %a does not show the payload of a NaN.
    std::snprintf(text, sizeof text,
                  "fma(%a, %a, %a) gave %a (bits %llx) instead of %a (bits %llx)", double(t[0]),
                  double(t[1]), double(t[2]), double(got),
                  static_cast<unsigned long long>(exact_fma::bitsOf(got)), double(want),
                  static_cast<unsigned long long>(exact_fma::bitsOf(want)));
    return text;
}

inline std::string mismatch(const Triple<double>& t) {
    const double want = hardwareFma(t[0], t[1], t[2]);
    const double got = exactFma(t[0], t[1], t[2]);
    if (exact_fma::bitsOf(got) != exact_fma::bitsOf(want)) return describe(t, got, want);
    // The form for chains of them, which goes on from a sum not yet checked (WebAssembly's).
    const double chained = chained_fma::exactFmaChained(t[0], t[1], t[2]);
    if (exact_fma::bitsOf(chained) != exact_fma::bitsOf(want))
        return "chained: " + describe(t, chained, want);
#if defined(KV_EXACT_FMA_PAIRS)
    // The pair form, each lane beside an ordinary one, so that a lane may leave the fast path
    // alone.
    using exact_fma::Pair;
    // The ordinary lane is 1.5 * 2.5 + 0.25 = 4.0, exact in binary, so the check below can use
    // plain equality.
    const Pair first = exactFma(Pair{t[0], 1.5}, Pair{t[1], 2.5}, Pair{t[2], 0.25});
    const Pair second = exactFma(Pair{1.5, t[0]}, Pair{2.5, t[1]}, Pair{0.25, t[2]});
    for (const double lane : {first[0], second[1]})
        if (exact_fma::bitsOf(lane) != exact_fma::bitsOf(want))
            return "pairs: " + describe(t, lane, want);
    if (first[1] != 4.0 || second[0] != 4.0) return "pairs: the ordinary lane changed";
#endif
    return {};
}
inline std::string mismatch(const Triple<float>& t) {
    const float got = exactFmaf(t[0], t[1], t[2]), want = hardwareFmaf(t[0], t[1], t[2]);
    if (exact_fma::bitsOf(got) != exact_fma::bitsOf(want)) return describe(t, got, want);
#if defined(KV_EXACT_FMA_PAIRS)
    // The four-lane form of the block loop, the triple in each lane in turn beside ordinary ones,
    // so that that lane alone must send the four to the exact path.
    for (int lane = 0; lane < 4; ++lane) {
        float x[4] = {1.5f, 1.5f, 1.5f, 1.5f}, y[4] = {2.5f, 2.5f, 2.5f, 2.5f},
              z[4] = {0.25f, 0.25f, 0.25f, 0.25f}, out[4];
        x[lane] = t[0];
        y[lane] = t[1];
        z[lane] = t[2];
        lanes128::store(
            out, float_lanes::exactFmaf(lanes128::load(x), lanes128::load(y), lanes128::load(z)));
        for (int i = 0; i < 4; ++i) {
            if (i == lane && exact_fma::bitsOf(out[i]) != exact_fma::bitsOf(want))
                return "lane " + std::to_string(lane) + ": " + describe(t, out[i], want);
            if (i != lane && out[i] != 4.0f) return "lanes: an ordinary lane changed";
        }
        // The gathered form's fast path, wherever it does not ask for the exact one.
        float_lanes::FastSums sums;
        // The result counts only if anyOutside is false afterwards. A fresh sums for each lane
        // keeps one turn's answer out of the next.
        lanes128::store(out, sums.fmaf(float_lanes::widened(lanes128::load(x)),
                                       float_lanes::widened(lanes128::load(y)), lanes128::load(z)));
        if (!sums.anyOutside() && exact_fma::bitsOf(out[lane]) != exact_fma::bitsOf(want))
            return "gathered, lane " + std::to_string(lane) + ": " + describe(t, out[lane], want);
    }
#endif
    return {};
}

// `count` triples of one class on `threads` threads; the first mismatch found, or empty.
template <typename T>
std::string firstMismatch(const OperandClass<T>& c, uint64_t count, unsigned threads,
                          uint64_t seed) {
    // One slot per worker, written by that worker alone and read after the joins, so no lock is
    // needed.
    std::vector<std::string> found(threads);
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w)
        workers.emplace_back([&, w] {
            // Each worker has its own seed, so a run repeats only with the same seed and the same
            // number of threads.
            std::mt19937_64 g(seed * 1000003 + w);
            // i only counts the worker's share: 10 triples on 4 threads are split 3, 3, 2 and 2.
            for (uint64_t i = w; i < count; i += threads) {
                std::string m = mismatch(c.make(g));
                if (!m.empty()) {
                    found[w] = std::move(m);
                    return;
                }
            }
        });
    for (auto& t : workers) t.join();
    // The lowest numbered worker wins, not the earliest failure in time; the other workers are not
    // stopped.
    for (auto& m : found)
        if (!m.empty()) return m;
    return {};
}

}  // namespace fma_cases
