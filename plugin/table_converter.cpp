#include "plugin/table_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>
#include <utility>

namespace kestrovaine::plugin {

namespace {

// Stop-band attenuation the window is made for; images and aliases then lie 90 dB down or more.
constexpr double attenuationDb = 95;
// Nothing may fold back or image below this frequency.
constexpr double cleanBelowHz = 22000;
// The pass band ends at this share of the lower rate's Nyquist frequency: 18.5 kHz at 44.1 kHz.
constexpr double passShare = 0.84;
// Input frames taken in one go, past the filter's own length.
constexpr size_t chunkFrames = 4096;
// A larger table (phases times taps, in floats) is not worth its memory.
constexpr uint64_t largestTable = uint64_t{1} << 18;

using Float4 = float __attribute__((vector_size(16)));

// The modified Bessel function of order 0 by its power series, which for the window's arguments
// converges in some thirty terms: std::cyl_bessel_i took 16 ms for the two tables at 44.1 kHz.
double besselI0(double x) {
    const double q = x * x / 4;
    double sum = 1;
    double term = 1;
    for (int k = 1; term > 1e-17 * sum; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

Float4 load(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float dot(const float* x, const float* c, uint32_t taps) {
    Float4 a{};
    Float4 b{};
    uint32_t j = 0;
    for (; j + 8 <= taps; j += 8) {
        a += load(x + j) * load(c + j);
        b += load(x + j + 4) * load(c + j + 4);
    }
    if (j < taps) a += load(x + j) * load(c + j);
    a += b;
    return (a[0] + a[1]) + (a[2] + a[3]);
}

}  // namespace

std::optional<TableConverter> TableConverter::make(uint64_t from, uint64_t to) {
    if (from == 0 || to == 0) return std::nullopt;
    const uint64_t common = std::gcd(from, to);
    const uint64_t phases = to / common;
    const uint64_t step = from / common;
    // The band is the lower rate's; the stop band begins where nothing in it or above it can
    // fold back or image below cleanBelowHz, and at the Nyquist frequency at the latest.
    const double nyquist = static_cast<double>(std::min(from, to)) / 2;
    const double stop = std::max(nyquist, 2 * nyquist - cleanBelowHz);
    const double pass = passShare * nyquist;
    const auto in = static_cast<double>(from);
    // Kaiser's estimate of the length for the attenuation over the transition, in input frames.
    const double length = (attenuationDb - 7.95) * in / (14.36 * (stop - pass));
    const uint64_t taps = (static_cast<uint64_t>(std::ceil(length)) + 3) / 4 * 4;
    if (phases * taps > largestTable) return std::nullopt;
    const double cutoff = (pass + stop) / 2 / in;  // cycles per input frame

    // Instances at the same rates share one table: it is the same filter, and 64 of them at
    // 44.1 kHz would otherwise hold 12 MB.
    static std::mutex cacheLock;
    static std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<const std::vector<float>>> cache;
    const std::lock_guard lock(cacheLock);
    std::weak_ptr<const std::vector<float>>& cached = cache[{from, to}];
    std::shared_ptr<const std::vector<float>> table = cached.lock();
    if (!table) {
        table = std::make_shared<const std::vector<float>>(filterTable(phases, taps, cutoff));
        cached = table;
    }
    return TableConverter(static_cast<uint32_t>(phases), static_cast<uint32_t>(step),
                          static_cast<uint32_t>(taps), std::move(table));
}

std::vector<float> TableConverter::filterTable(uint64_t phases, uint64_t taps, double cutoff) {
    const double beta = 0.1102 * (attenuationDb - 8.7);
    const double half = static_cast<double>(taps) / 2;
    const double windowScale = 1 / besselI0(beta);
    std::vector<float> table(phases * taps);
    std::vector<double> row(taps);
    for (uint64_t p = 0; p < phases; ++p) {
        // Tap j meets the input frame j - (taps / 2 - 1) frames from the one at or before the
        // output frame's time, which lies p / phases of a frame past it.
        double sum = 0;
        for (uint64_t j = 0; j < taps; ++j) {
            const double x = static_cast<double>(p) / static_cast<double>(phases) + half - 1 -
                             static_cast<double>(j);
            const double u = x / half;
            const double window =
                besselI0(beta * std::sqrt(std::max(0.0, 1 - u * u))) * windowScale;
            const double arg = 2 * cutoff * x;
            const double sinc =
                arg == 0 ? 1 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
            row[j] = 2 * cutoff * sinc * window;
            sum += row[j];
        }
        // Each phase passes a constant unchanged, so that no phase leaves an image of it.
        for (uint64_t j = 0; j < taps; ++j) {
            table[p * taps + j] = static_cast<float>(row[j] / sum);
        }
    }
    return table;
}

TableConverter::TableConverter(uint32_t phases, uint32_t step, uint32_t taps,
                               std::shared_ptr<const std::vector<float>> table)
    : phases_(phases),
      step_(step),
      taps_(taps),
      table_(std::move(table)),
      history_(taps + chunkFrames) {
    reset();
}

// The input before the first frame is silence, so the first output frame is aligned with the
// first input frame.
void TableConverter::reset() {
    std::fill(history_.begin(), history_.end(), 0.0f);
    start_ = 0;
    filled_ = taps_ / 2 - 1;
    phase_ = 0;
}

size_t TableConverter::convert(const float* in, size_t count, size_t& used, float* out,
                               size_t room) {
    used = 0;
    size_t made = 0;
    for (;;) {
        while (made < room && start_ + taps_ <= filled_) {
            out[made++] =
                dot(history_.data() + start_, table_->data() + size_t{phase_} * taps_, taps_);
            phase_ += step_;
            start_ += phase_ / phases_;
            phase_ %= phases_;
        }
        if (made == room || used == count) return made;
        if (filled_ + (count - used) > history_.size()) {
            const size_t keep = filled_ - std::min(start_, filled_);
            std::copy(history_.begin() + static_cast<ptrdiff_t>(filled_ - keep),
                      history_.begin() + static_cast<ptrdiff_t>(filled_), history_.begin());
            start_ -= filled_ - keep;
            filled_ = keep;
        }
        const size_t take = std::min(count - used, history_.size() - filled_);
        std::copy(in + used, in + used + take, history_.begin() + static_cast<ptrdiff_t>(filled_));
        filled_ += take;
        used += take;
    }
}

}  // namespace kestrovaine::plugin
