#include "host/audio/resample.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace kestrovaine::host {

std::vector<float> resample(std::span<const float> samples, double fromRate, double toRate) {
    if (!(fromRate > 0) || !(toRate > 0)) throw std::invalid_argument("sample rates must be > 0");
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

}  // namespace kestrovaine::host
