#include "plugin/engine.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "host/design_rate.h"
#include "host/runners/denormals.h"

namespace kestrovaine::plugin {

ModuleCalls::ModuleCalls(host::Runner& runner)
    : runner_(runner), state_(runner.stateMemory()), saved_(state_.size()) {
    if (state_.empty()) {
        throw std::invalid_argument("the module runner cannot hand out its state");
    }
}

void ModuleCalls::reset() {
    initialised_ = false;
    filled_ = 0;
    callLength_ = moduleCallFrames;
}

// The state after the frames of the call so far is the state after a call of only those frames,
// so ending it early needs no repeat.
void ModuleCalls::alignTo(uint32_t place) {
    if ((moduleCallFrames - callLength_ + filled_) % moduleCallFrames == place) return;
    filled_ = 0;
    callLength_ = moduleCallFrames - place;
}

void ModuleCalls::process(float* samples, uint32_t frames, const KnobParams& knobs) {
    if (!initialised_) {
        runner_.init(knobs);
        initialised_ = true;
    }
    while (frames > 0) {
        if (filled_ == 0) callKnobs_ = knobs;
        const uint32_t take = std::min(callLength_ - filled_, frames);
        std::copy(samples, samples + take, pending_.begin() + filled_);
        const uint32_t end = filled_ + take;
        if (filled_ > 0) {
            std::memcpy(state_.data(), saved_.data(), saved_.size());
        } else if (end < callLength_) {
            std::memcpy(saved_.data(), state_.data(), saved_.size());
        }
        for (uint32_t i = 0; i < end; ++i) {
            frames_[2 * i] = pending_[i];
            frames_[2 * i + 1] = 0;
        }
        runner_.process(std::span<float>(frames_.data(), 2 * end), callKnobs_);
        for (uint32_t i = filled_; i < end; ++i) *samples++ = frames_[2 * i];
        frames -= take;
        filled_ = end;
        if (filled_ == callLength_) {
            filled_ = 0;
            callLength_ = moduleCallFrames;
        }
    }
}

namespace {

// Where speexdsp converts: the least of its qualities whose images and aliases all lie 90 dB
// down, 80 taps, a Kaiser window for 100 dB, the pass band to 92% of the lower rate's Nyquist
// frequency. The qualities below it leave images at -84 dB.
constexpr int converterQuality = 5;

// The rates as a ratio of whole numbers: exact for whole rates, to a thousandth of a hertz else.
spx_uint32_t millihertz(double rate) {
    return static_cast<spx_uint32_t>(std::llround(rate * 1000));
}

}  // namespace

Converter::Converter(double from, double to) {
    if (from == std::floor(from) && to == std::floor(to)) {
        table_ = TableConverter::make(static_cast<uint64_t>(from), static_cast<uint64_t>(to));
    }
    if (!table_) {
        int error = RESAMPLER_ERR_SUCCESS;
        speex_ = speex_resampler_init_frac(
            1, millihertz(from), millihertz(to), static_cast<spx_uint32_t>(std::lround(from)),
            static_cast<spx_uint32_t>(std::lround(to)), converterQuality, &error);
        if (speex_ == nullptr) {
            throw std::runtime_error("cannot set up the conversion from " + std::to_string(from) +
                                     " Hz to " + std::to_string(to) +
                                     " Hz: " + speex_resampler_strerror(error));
        }
    }
    reset();
}

Converter::~Converter() {
    if (speex_ != nullptr) speex_resampler_destroy(speex_);
}

// speexdsp takes its filter's first half as already seen, so that its output is aligned with the
// input instead of lagging it by half the filter.
void Converter::reset() {
    if (table_) {
        table_->reset();
        return;
    }
    speex_resampler_reset_mem(speex_);
    speex_resampler_skip_zeros(speex_);
}

size_t Converter::convert(const float* in, size_t count, size_t& used, float* out, size_t room) {
    if (table_) return table_->convert(in, count, used, out, room);
    auto taken = static_cast<spx_uint32_t>(count);
    auto made = static_cast<spx_uint32_t>(room);
    speex_resampler_process_float(speex_, 0, in, &taken, out, &made);
    used = taken;
    return made;
}

namespace {

// Host frames a whole repeat of the two conversions' pattern takes, or a bound where the ratio
// has no small fraction.
uint32_t conversionPeriod(double hostRate) {
    const auto rate = static_cast<uint64_t>(hostRate);
    if (static_cast<double>(rate) != hostRate) return maxChunkFrames;
    return static_cast<uint32_t>(
        std::min<uint64_t>(rate / std::gcd(rate, uint64_t{host::designRate}), maxChunkFrames));
}

}  // namespace

Engine::Engine(std::unique_ptr<host::Runner> runner, double hostRate)
    : runner_(std::move(runner)), calls_(*runner_), hostRate_(hostRate) {
    if (!(hostRate >= 1000 && hostRate <= 1536000)) {
        throw std::invalid_argument("unsupported sample rate " + std::to_string(hostRate) + " Hz");
    }
    if (hostRate != host::designRate) {
        up_ = std::make_unique<Converter>(hostRate, host::designRate);
        down_ = std::make_unique<Converter>(host::designRate, hostRate);
        design_.resize(maxChunkFrames);
        hostChunk_.resize(maxChunkFrames);
        // The converters hold output back only until their filters have seen enough input, and
        // a converted frame waits at most until the frame moduleCallFrames - 1 after it has come
        // for the module call it is in, wherever the grid lies. So the shortfall of output against
        // input is largest when the host feeds one frame at a time and every frame waits that
        // long: from the start until the first output frame, then over one repeat of the pattern,
        // finds the bound.
        const std::array<float, moduleCallFrames> zeros{};
        const float zero = 0;
        uint64_t in = 0;
        uint64_t made = 0;
        uint64_t released = 0;
        uint64_t out = 0;
        uint64_t last = 0;
        for (bool started = false; !started || in < last; ++in) {
            if (in > 64 * maxChunkFrames) {
                throw std::runtime_error("the conversion at " + std::to_string(hostRate) +
                                         " Hz delivers nothing");
            }
            size_t used = 0;
            made += up_->convert(&zero, 1, used, design_.data(), design_.size());
            const uint64_t due = made < moduleCallFrames ? 0 : made - (moduleCallFrames - 1);
            for (; released < due; ++released) {
                size_t usedDown = 0;
                out +=
                    down_->convert(zeros.data(), 1, usedDown, hostChunk_.data(), hostChunk_.size());
            }
            latency_ = std::max<uint32_t>(latency_, static_cast<uint32_t>(in + 1 - out));
            if (!started && out > 0) {
                started = true;
                last = in + conversionPeriod(hostRate) + moduleCallFrames;
            }
        }
        queue_.resize(latency_ + 2 * maxChunkFrames);
        const auto rate = static_cast<uint64_t>(hostRate);
        const uint64_t common = std::gcd(rate, uint64_t{host::designRate});
        if (static_cast<double>(rate) == hostRate && rate / common <= maxChunkFrames) {
            patternFrames_ = static_cast<uint32_t>(rate / common);
            patternDesignFrames_ = static_cast<uint32_t>(host::designRate / common);
            silence_.resize(patternFrames_);
        }
    }
    fadeFrames_ =
        std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(crossfadeSeconds * hostRate)));
    dry_.resize(latency_ + maxChunkFrames);
    activate();
}

Engine::~Engine() = default;

void Engine::activate() {
    calls_.reset();
    fadeSet_ = false;
    std::fill(dry_.begin(), dry_.end(), 0.0f);
    dryWrite_ = 0;
    if (!resampling()) return;
    resetConversions();
    skip_ = 0;
    onTheSong_ = false;
    leadFrames_ = 0;
}

// Both conversions and the frames between them as at the start of a stream.
void Engine::resetConversions() {
    up_->reset();
    down_->reset();
    heldFrames_ = 0;
    std::fill(queue_.begin(), queue_.end(), 0.0f);
    queueRead_ = 0;
    queueSize_ = latency_;
    hostFed_ = 0;
    designFed_ = 0;
}

void Engine::locate(int64_t songFrame, double speed) {
    constexpr auto grid = static_cast<int64_t>(moduleCallFrames);
    int64_t designFrame = songFrame;
    // At another speed the song's frames do not follow the host's, and starting afresh at every
    // position would leave nothing but the silence of the restarts.
    if (speed != 1) onTheSong_ = false;
    if (patternFrames_ != 0 && speed == 1) {
        if (!onTheSong_ ||
            songFrame != songAtStart_ + static_cast<int64_t>(hostFed_ + leadFrames_)) {
            restartOnTheSong(songFrame);
        }
        return;
    }
    if (resampling()) {
        // The converted stream's next frame, counted on the song's time at the design rate: the
        // conversion's output is aligned with its input, so its frame n lies n design-rate
        // frames after activation.
        const long double songAtActivation =
            static_cast<long double>(songFrame) - static_cast<long double>(hostFed_);
        // Rounded the same way whatever the sign, so that two instances agree on the grid.
        designFrame = static_cast<int64_t>(designFed_) +
                      static_cast<int64_t>(
                          std::floor(songAtActivation * host::designRate / hostRate_ + 0.5L));
    }
    const auto place = static_cast<uint32_t>((designFrame % grid + grid) % grid);
    if ((calls_.place() + heldFrames_) % moduleCallFrames == place) return;
    endHeldCall();
    calls_.alignTo(place);
}

// The conversions start from the song frame at the start of the pattern that holds songFrame,
// the frames from there to it taken as silence, so that every converted frame lies where it
// would lie had they run from the song's start; the module's grid follows.
void Engine::restartOnTheSong(int64_t songFrame) {
    const int64_t pattern = patternFrames_;
    leadFrames_ = static_cast<uint32_t>((songFrame % pattern + pattern) % pattern);
    songAtStart_ = songFrame - leadFrames_;
    resetConversions();
    skip_ = leadFrames_;
    onTheSong_ = true;
    constexpr auto grid = static_cast<int64_t>(moduleCallFrames);
    const int64_t designFrame = songAtStart_ / pattern * patternDesignFrames_;
    calls_.alignTo(static_cast<uint32_t>((designFrame % grid + grid) % grid));
}

void Engine::run(const float* in, float* out, uint32_t frames, const KnobParams& knobs,
                 bool enabled) {
    const host::FlushDenormals flush;
    if (!fadeSet_) {
        fade_ = enabled ? fadeFrames_ : 0;
        fadeSet_ = true;
    }
    for (uint32_t offset = 0; offset < frames; offset += maxChunkFrames) {
        const uint32_t n = std::min(maxChunkFrames, frames - offset);
        const size_t first = std::min<size_t>(n, dry_.size() - dryWrite_);
        std::copy(in + offset, in + offset + first,
                  dry_.begin() + static_cast<ptrdiff_t>(dryWrite_));
        std::copy(in + offset + first, in + offset + n, dry_.begin());
        processWet(in + offset, out + offset, n, knobs);
        mixDry(out + offset, n, enabled);
        dryWrite_ = (dryWrite_ + n) % dry_.size();
    }
}

void Engine::processWet(const float* in, float* out, uint32_t frames, const KnobParams& knobs) {
    if (!resampling()) {
        if (in != out) std::copy(in, in + frames, out);
        calls_.process(out, frames, knobs);
        return;
    }
    if (leadFrames_ > 0) {
        convertUp(silence_.data(), leadFrames_, knobs);
        leadFrames_ = 0;
    }
    convertUp(in, frames, knobs);
    pop(out, frames);
}

void Engine::convertUp(const float* in, uint32_t frames, const KnobParams& knobs) {
    size_t used = 0;
    for (;;) {
        size_t usedNow = 0;
        const size_t made =
            up_->convert(in + used, frames - used, usedNow, design_.data(), design_.size());
        used += usedNow;
        designFed_ += made;
        feedModule(design_.data(), made, knobs);
        if (used == frames && made < design_.size()) break;
    }
    hostFed_ += frames;
}

// Converted frames go to the module only once they fill the call under way, so that it runs in
// whole calls, never a part of one to be made again.
void Engine::feedModule(const float* design, size_t count, const KnobParams& knobs) {
    while (count > 0) {
        if (heldFrames_ == 0) heldKnobs_ = knobs;
        const auto take =
            static_cast<uint32_t>(std::min<size_t>(calls_.room() - heldFrames_, count));
        std::copy(design, design + take, held_.begin() + heldFrames_);
        heldFrames_ += take;
        design += take;
        count -= take;
        if (heldFrames_ == calls_.room()) endHeldCall();
    }
}

// Runs the module on the frames held, a whole call or, where the grid moves, the call's end.
void Engine::endHeldCall() {
    if (heldFrames_ == 0) return;
    calls_.process(held_.data(), heldFrames_, heldKnobs_);
    convertDown(held_.data(), heldFrames_);
    heldFrames_ = 0;
}

void Engine::convertDown(const float* design, size_t count) {
    size_t used = 0;
    for (;;) {
        size_t usedNow = 0;
        const size_t made = down_->convert(design + used, count - used, usedNow, hostChunk_.data(),
                                           hostChunk_.size());
        used += usedNow;
        push(hostChunk_.data(), made);
        if (used == count && made < hostChunk_.size()) break;
    }
}

void Engine::push(const float* samples, size_t count) {
    const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, count));
    skip_ -= skipped;
    const size_t room = queue_.size() - queueSize_;
    const size_t take = std::min(count - skipped, room);
    droppedFrames_ += count - skipped - take;
    size_t write = queueRead_ + queueSize_;
    if (write >= queue_.size()) write -= queue_.size();
    const size_t first = std::min(take, queue_.size() - write);
    std::copy(samples + skipped, samples + skipped + first,
              queue_.begin() + static_cast<ptrdiff_t>(write));
    std::copy(samples + skipped + first, samples + skipped + take, queue_.begin());
    queueSize_ += take;
}

void Engine::pop(float* out, uint32_t frames) {
    const size_t available = std::min<size_t>(frames, queueSize_);
    const size_t first = std::min(available, queue_.size() - queueRead_);
    const auto read = queue_.begin() + static_cast<ptrdiff_t>(queueRead_);
    std::copy(read, read + static_cast<ptrdiff_t>(first), out);
    std::copy(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(available - first),
              out + first);
    queueRead_ += available;
    if (queueRead_ >= queue_.size()) queueRead_ -= queue_.size();
    queueSize_ -= available;
    // Frames not there yet play as silence, and the same number is dropped when they arrive, so
    // the output stays exactly latency() frames behind the input.
    std::fill(out + available, out + frames, 0.0f);
    lateFrames_ += frames - available;
    skip_ += frames - available;
}

// The dry signal is the input latency() frames back, so that it lines up with the processed one;
// the two are mixed linearly while the enable's crossfade runs, and either is passed bit for bit
// once it is done.
void Engine::mixDry(float* out, uint32_t frames, bool enabled) {
    const size_t size = dry_.size();
    size_t read = (dryWrite_ + size - latency_) % size;
    const float step = 1.0f / static_cast<float>(fadeFrames_);
    for (uint32_t i = 0; i < frames; ++i, read = read + 1 == size ? 0 : read + 1) {
        if (enabled && fade_ < fadeFrames_) {
            ++fade_;
        } else if (!enabled && fade_ > 0) {
            --fade_;
        }
        if (fade_ == fadeFrames_) continue;
        const float dry = dry_[read];
        out[i] = fade_ == 0 ? dry : dry + (out[i] - dry) * (static_cast<float>(fade_) * step);
    }
}

}  // namespace kestrovaine::plugin
