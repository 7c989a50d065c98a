/*
 * Worker threads claim runs of 2^20 bit patterns from a shared counter until all 2^32 are taken.
 * For each pattern checkRange computes the scalar result, measures it against std::exp in double,
 * and then holds every form in the table to those same bits, eight arguments at a time. Mismatches
 * are counted, not asserted, during the sweep. Each worker writes only its own Tally, so the
 * tallies need no lock; they are added up after the join, and the expectations judge the total.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dsp/exponential.h"
#include "targets/m7/soft_exp.h"
#include "tests/same_bits/exponential_lanes.h"

// Every float through every form of the exponential in one sweep. The scalar form, which the
// frames in turn run, must lie within 1 ulp of e^x taken in double precision on every negative
// argument; every other form must give its bits wherever the target that runs it may call it.

namespace {

// Comparing bits tells +0 from -0, which == would not. Two NaNs match whatever their sign or
// payload.
bool same(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) ||
           (std::isnan(a) && std::isnan(b));
}

// True for -0 and for NaNs with the sign bit set as well, so the wide forms are also compared on
// those; checkScalar drops the NaNs again.
bool negative(float x) {
    return std::signbit(x);
}
// Where the exponential is defined (its result stays finite in float), and the NaNs.
bool definedOrNaN(float x) {
    // Negated because a comparison with NaN is false: NaN passes here and fails in definedNumber.
    return !(x > 88.0f);
}
bool definedNumber(float x) {
    return x <= 88.0f;
}

// Eight neighbouring arguments at a time.
using Eight = void (*)(const float* x, float* out);

// Turns a form that takes references to arrays of four into an Eight; the copies are needed
// because a pointer cannot bind to such a reference.
template <void (*four)(const float (&)[4], float (&)[4])>
void twoFours(const float* x, float* out) {
    for (int half = 0; half < 2; ++half) {
        float in[4], result[4];
        for (int i = 0; i < 4; ++i) in[i] = x[4 * half + i];
        four(in, result);
        for (int i = 0; i < 4; ++i) out[4 * half + i] = result[i];
    }
}

void fourSideBySideWithFma(const float* x, float* out) {
    expSingleFourSideBySide(x, out);
    expSingleFourSideBySide(x + 4, out + 4);
}

#if defined(KV_EXACT_FMA_PAIRS)
constexpr bool pairsHere = true;
const Eight inPairs = twoFours<exponential::fourInPairs>;
const Eight plainInPairs = expSinglePairs<4>;
#else
constexpr bool pairsHere = false;
// Never called: pairsHere is false, and checkRange skips the form before it reaches the pointer.
const Eight inPairs = nullptr;
const Eight plainInPairs = nullptr;
#endif

void integerForm(const float* x, float* out) {
    for (int i = 0; i < 8; ++i) out[i] = softexp::exponential(x[i]);
}

void fourLanes(const float* x, float* out) {
    expSingleFourLanes(x, out);
    expSingleFourLanes(x + 4, out + 4);
}

void eightLanes(const float* x, float* out) {
    expSingleEightLanes(x, out);
}

// covers only limits where a difference counts; evaluate is still handed all eight neighbours, so
// it must accept any float.
struct Form {
    const char* name;
    bool (*covers)(float x);
    Eight evaluate;
    bool runsHere;
};

// Spacing of the floats at a non-negative value r (the subnormal spacing below 2^-126).
double floatUlp(double r) {
    if (r < 0x1p-126) return 0x1p-149;
    // For r = 1 ilogb is 0 and the spacing 2^-23; for r = 0.75 it is -1 and the spacing 2^-24.
    // Zero never gets here, having taken the subnormal spacing above.
    return std::ldexp(1.0, std::ilogb(r) - 23);
}

// Far enough below the underflow that the double reference is itself far below half the smallest
// subnormal float: from here on the only right answer is 0.
constexpr float referenceFloor = -110.0f;

struct Tally {
    uint64_t checked = 0;
    uint64_t outOfRange = 0;
    uint64_t nonZeroBeyondUnderflow = 0;
    uint64_t notCorrectlyRounded = 0;
    uint64_t differFromLibrary = 0;
    double maxUlps = 0;
    uint32_t maxUlpsBits = 0x80000000u;
    // How many doubles apart the plain evaluation's result and the exact one's lie at most.
    uint64_t maxPlainApart = 0;
    uint32_t maxPlainApartBits = 0;
    // One entry per form, in the order of the forms; both vectors must be sized before the tally
    // is used.
    std::vector<uint64_t> differing;
    std::vector<uint32_t> firstDiffering;

    void add(const Tally& t) {
        checked += t.checked;
        outOfRange += t.outOfRange;
        nonZeroBeyondUnderflow += t.nonZeroBeyondUnderflow;
        notCorrectlyRounded += t.notCorrectlyRounded;
        differFromLibrary += t.differFromLibrary;
        if (t.maxUlps > maxUlps) {
            maxUlps = t.maxUlps;
            maxUlpsBits = t.maxUlpsBits;
        }
        if (t.maxPlainApart > maxPlainApart) {
            maxPlainApart = t.maxPlainApart;
            maxPlainApartBits = t.maxPlainApartBits;
        }
        for (size_t f = 0; f < differing.size(); ++f) {
            // Must come before the sum below: a count of zero still means that no earlier tally
            // saw this form differ.
            if (differing[f] == 0 && t.differing[f] != 0) firstDiffering[f] = t.firstDiffering[f];
            differing[f] += t.differing[f];
        }
    }
};

void checkScalar(uint32_t bits, float x, float r, Tally& t) {
    if (!negative(x) || std::isnan(x)) return;
    ++t.checked;
    // Written as a negated range so that a NaN result counts as out of range too.
    if (!(r >= 0.0f && r <= 1.0f)) ++t.outOfRange;
    if (x < referenceFloor) {
        if (r != 0.0f) ++t.nonZeroBeyondUnderflow;
        return;
    }
    const double reference = std::exp(static_cast<double>(x));
    // Measured against the unrounded double, so even a correctly rounded result can score up to
    // about 0.5.
    const double ulps = std::fabs(r - reference) / floatUlp(reference);
    if (ulps > t.maxUlps) {
        t.maxUlps = ulps;
        t.maxUlpsBits = bits;
    }
    // This count and the next are only reported; a result may miss the nearest float and still
    // keep within 1 ulp.
    if (r != static_cast<float>(reference)) ++t.notCorrectlyRounded;
    if (::expf(x) != r) ++t.differFromLibrary;
}

// The plain evaluation's premise: its result lies fewer than plainSlack doubles from the exact one.
void checkPlain(uint32_t bits, float x, Tally& t) {
    if (!definedNumber(x)) return;
    // Arguments below the bound, -inf included, are evaluated at the bound itself.
    const double xd = std::max(x, exponential::underflowBound);
    // Positive doubles in ascending order have ascending bit patterns, so the difference of the
    // two integers counts the steps between the results: 1.0 and the next double are 1 apart.
    const auto plain =
        std::bit_cast<int64_t>(exponential::evaluatePlain<exponential::ScalarOps>(xd));
    const auto exact = std::bit_cast<int64_t>(exponential::evaluate<exponential::ScalarOps>(xd));
    const auto apart = static_cast<uint64_t>(plain > exact ? plain - exact : exact - plain);
    if (apart > t.maxPlainApart) {
        t.maxPlainApart = apart;
        t.maxPlainApartBits = bits;
    }
}

// The length of the range must be a multiple of 8, and t must already hold one entry per form.
void checkRange(uint64_t first, uint64_t end, const std::vector<Form>& forms, Tally& t) {
    float x[8], scalar[8], out[8];
    for (uint64_t b = first; b < end; b += 8) {
        for (int i = 0; i < 8; ++i) {
            x[i] = std::bit_cast<float>(static_cast<uint32_t>(b + i));
            scalar[i] = expSingle(x[i]);
            checkScalar(static_cast<uint32_t>(b + i), x[i], scalar[i], t);
            checkPlain(static_cast<uint32_t>(b + i), x[i], t);
        }
        for (size_t f = 0; f < forms.size(); ++f) {
            // Has to precede the call: evaluate may be null or use instructions this processor
            // lacks.
            if (!forms[f].runsHere) continue;
            forms[f].evaluate(x, out);
            // The increment comes last in the condition, so it counts only covered arguments that
            // differ, and its old value of 0 picks out the first.
            for (int i = 0; i < 8; ++i)
                if (forms[f].covers(x[i]) && !same(out[i], scalar[i]) && t.differing[f]++ == 0)
                    t.firstDiffering[f] = static_cast<uint32_t>(b + i);
        }
    }
}

TEST(ExponentialExhaustive, EveryFloatEveryFormGivesTheScalarBitsWithinOneUlp) {
    const std::vector<Form> forms = {
        {"four side by side (the double-precision image)", definedNumber,
         lanesRun() ? fourSideBySideWithFma : twoFours<exponential::fourSideBySide>, true},
        {"in pairs (the x86-64 baseline, WebAssembly)", definedNumber, inPairs, pairsHere},
        {"plain steps in pairs, checked (the x86-64 baseline, WebAssembly)", definedNumber,
         plainInPairs, pairsHere},
        {"on integers (the single-precision image)", definedOrNaN, integerForm, true},
        {"four lanes (the x86-64-v3 pipeline)", negative, fourLanes, lanesRun()},
        {"eight lanes (the x86-64-v3 pipeline)", negative, eightLanes, lanesRun()},
    };
    if (!lanesRun()) std::cout << "no AVX2 and FMA here: the wide forms are not checked\n";

    // 64 bits wide, since 2^32 itself does not fit in uint32_t; this makes 4096 chunks.
    constexpr uint64_t patterns = uint64_t{1} << 32;
    constexpr uint64_t chunk = uint64_t{1} << 20;
    // hardware_concurrency() may return 0 when the number is unknown, which becomes one thread.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::atomic<uint64_t> nextChunk{0};
    // Full size before any thread starts, so no reallocation moves a tally in use.
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        tallies[i].differing.assign(forms.size(), 0);
        tallies[i].firstDiffering.assign(forms.size(), 0);
        workers.emplace_back([&, i] {
            // The atomic increment gives each chunk to one worker: the claim that reads 2 sweeps
            // 0x200000 to 0x2FFFFF. A claim of 4096 gives 2^32 and ends that worker's loop.
            for (uint64_t start; (start = nextChunk++ * chunk) < patterns;)
                checkRange(start, start + chunk, forms, tallies[i]);
        });
    }
    for (auto& w : workers) w.join();
    Tally total;
    total.differing.assign(forms.size(), 0);
    total.firstDiffering.assign(forms.size(), 0);
    for (const Tally& t : tallies) total.add(t);

    const float worst = std::bit_cast<float>(total.maxUlpsBits);
    std::cout << "negative arguments checked:        " << total.checked << "\n"
              << "largest error:                     " << total.maxUlps
              << " ulp at x = " << std::hexfloat << worst << std::defaultfloat << " (" << worst
              << ")\n"
              << "not correctly rounded:             " << total.notCorrectlyRounded << "\n"
              << "different from the C library expf: " << total.differFromLibrary << "\n"
              << "plain evaluation, doubles apart:   " << total.maxPlainApart
              << " at x = " << std::hexfloat << std::bit_cast<float>(total.maxPlainApartBits)
              << std::defaultfloat << "\n";
    RecordProperty("maxUlps", std::to_string(total.maxUlps));
    RecordProperty("notCorrectlyRounded", std::to_string(total.notCorrectlyRounded));

    // From -0 (0x80000000) to -inf (0xFF800000), both included, hence the 1: 2139095041 arguments.
    // A chunk skipped or swept twice among them would show here.
    EXPECT_EQ(total.checked, uint64_t{0xFF800000u - 0x80000000u} + 1);
    EXPECT_EQ(total.outOfRange, 0u);
    EXPECT_EQ(total.nonZeroBeyondUnderflow, 0u);
    EXPECT_LE(total.maxUlps, 1.0);
    EXPECT_LT(total.maxPlainApart, static_cast<uint64_t>(exponential::plainSlack));
    // A form that does not run here keeps its count of zero and passes.
    for (size_t f = 0; f < forms.size(); ++f)
        EXPECT_EQ(total.differing[f], 0u)
            << forms[f].name << " differs from the scalar form, first at bits 0x" << std::hex
            << total.firstDiffering[f];
}

}  // namespace
