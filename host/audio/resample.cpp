/*
 * Converts mono float audio between sample rates with libsoxr, either in one call or as a stream.
 * The one-shot function sizes its result up front and hands over the whole signal at once. The
 * streaming class keeps a converter handle between calls; pushing and flushing share one loop that
 * grows the caller's vector, lets the converter write into the new part and trims what stays
 * unused. Flushing tells the converter that its input is over, so it comes last.
 */
#include "host/audio/resample.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace kestrovaine::host {

std::vector<float> resample(std::span<const float> samples, double fromRate, double toRate) {
    // The negated comparison also refuses NaN, which fails every > test.
    if (!(fromRate > 0) || !(toRate > 0)) throw std::invalid_argument("sample rates must be > 0");
    // Rounds to the nearest sample: 441 samples from 44100 to 48000 give 480.
    const auto length = static_cast<size_t>(std::llround(samples.size() * toRate / fromRate));
    std::vector<float> out(length);
    if (samples.empty() || length == 0) return out;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    size_t produced = 0;
    const soxr_error_t error =
        soxr_oneshot(fromRate, toRate, 1, samples.data(), samples.size(), nullptr, out.data(),
                     out.size(), &produced, &io, &quality, nullptr);
    if (error != nullptr) {
        throw std::runtime_error(std::string("sample-rate conversion failed: ") + error);
    }
    return out;
}

Resampler::Resampler(double fromRate, double toRate) : ratio_(toRate / fromRate) {
    if (!(fromRate > 0) || !(toRate > 0)) throw std::invalid_argument("sample rates must be > 0");
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(fromRate, toRate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr) {
        throw std::runtime_error(std::string("sample-rate conversion failed: ") + error);
    }
}

Resampler::~Resampler() {
    soxr_delete(static_cast<soxr_t>(soxr_));
}

void Resampler::run(const float* in, size_t length, std::vector<float>& out) {
    size_t used = 0;
    do {
        // Space for the input still unread plus slack for samples held back earlier: 100 samples
        // at ratio 2 get 1224.
        const size_t room = static_cast<size_t>(std::ceil((length - used) * ratio_)) + 1024;
        const size_t start = out.size();
        out.resize(start + room);
        size_t took = 0, made = 0;
        const soxr_error_t error =
            soxr_process(static_cast<soxr_t>(soxr_), in != nullptr ? in + used : nullptr,
                         length - used, &took, out.data() + start, room, &made);
        if (error != nullptr) {
            throw std::runtime_error(std::string("sample-rate conversion failed: ") + error);
        }
        out.resize(start + made);
        used += took;
        // Flushing ends once the converter gives less than the room it had.
        if (in == nullptr && made < room) return;
    } while (in == nullptr || used < length);
}

void Resampler::push(std::span<const float> samples, std::vector<float>& out) {
    // An empty span may carry a null pointer, which run would take for the end of the input.
    if (!samples.empty()) run(samples.data(), samples.size(), out);
}

void Resampler::flush(std::vector<float>& out) {
    run(nullptr, 0, out);
}

}  // namespace kestrovaine::host
