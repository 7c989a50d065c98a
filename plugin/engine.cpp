#include "plugin/engine.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>

#include "host/design_rate.h"
#include "host/runner/denormals.h"

namespace kestrovaine::plugin {
namespace {

// Low latency over steepness: the 'low' recipe (16-bit stopband, wider roll-off) in its linear
// phase form, so that the delay is the same at every frequency and can be reported exactly, with
// the smallest transform blocks soxr allows, which sets how long it holds samples back.
soxr* makeResampler(double from, double to) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, SOXR_LINEAR_PHASE);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_min_dft_size = 8;
    runtime.log2_large_dft_size = 8;
    soxr_error_t error = nullptr;
    soxr* resampler = soxr_create(from, to, 1, &error, &io, &quality, &runtime);
    if (error != nullptr) {
        soxr_delete(resampler);
        throw std::runtime_error("cannot set up the conversion from " + std::to_string(from) +
                                 " Hz to " + std::to_string(to) + " Hz: " + error);
    }
    return resampler;
}

}  // namespace

Engine::Engine(std::unique_ptr<host::Runner> runner, double hostRate)
    : runner_(std::move(runner)), frames_(2 * maxFramesPerCall) {
    if (!(hostRate >= 1000 && hostRate <= 1536000)) {
        throw std::invalid_argument("unsupported sample rate " + std::to_string(hostRate) + " Hz");
    }
    if (hostRate != host::designRate) {
        up_ = makeResampler(hostRate, host::designRate);
        try {
            down_ = makeResampler(host::designRate, hostRate);
        } catch (...) {
            soxr_delete(up_);
            throw;
        }
        design_.resize(maxFramesPerCall);
        hostChunk_.resize(maxFramesPerCall);
        // Both resamplers keep their output aligned with their input and hold samples back only
        // while a transform block fills, so the shortfall of output against input is bounded.
        // One second fed a frame at a time, the finest a host can feed, finds the bound.
        const float zero = 0;
        uint64_t in = 0;
        uint64_t out = 0;
        for (uint32_t n = 0; n < static_cast<uint32_t>(hostRate); ++n) {
            size_t used = 0;
            size_t made = 0;
            soxr_process(up_, &zero, 1, &used, design_.data(), design_.size(), &made);
            size_t usedDown = 0;
            size_t madeDown = 0;
            soxr_process(down_, design_.data(), made, &usedDown, hostChunk_.data(),
                         hostChunk_.size(), &madeDown);
            in += 1;
            out += madeDown;
            latency_ = std::max<uint32_t>(latency_, static_cast<uint32_t>(in - out));
        }
        queue_.resize(latency_ + 8 * maxFramesPerCall);
    }
    activate();
}

Engine::~Engine() {
    soxr_delete(up_);
    soxr_delete(down_);
}

void Engine::activate() {
    initialised_ = false;
    if (!resampling()) return;
    soxr_clear(up_);
    soxr_clear(down_);
    std::fill(queue_.begin(), queue_.end(), 0.0f);
    queueRead_ = 0;
    queueSize_ = latency_;
    skip_ = 0;
}

void Engine::run(const float* in, float* out, uint32_t frames, const KnobParams& knobs) {
    const host::FlushDenormals flush;
    if (!initialised_) {
        runner_->init(knobs);
        initialised_ = true;
    }
    if (resampling()) {
        runResampled(in, out, frames, knobs);
    } else {
        for (uint32_t done = 0; done < frames; done += maxFramesPerCall) {
            const uint32_t n = std::min(maxFramesPerCall, frames - done);
            if (in != out) std::copy(in + done, in + done + n, out + done);
            processDesignRate(out + done, n, knobs);
        }
    }
}

void Engine::processDesignRate(float* samples, uint32_t frames, const KnobParams& knobs) {
    for (uint32_t done = 0; done < frames; done += maxFramesPerCall) {
        const uint32_t n = std::min(maxFramesPerCall, frames - done);
        for (uint32_t i = 0; i < n; ++i) {
            frames_[2 * i] = samples[done + i];
            frames_[2 * i + 1] = 0;
        }
        runner_->process(std::span<float>(frames_.data(), 2 * n), knobs);
        for (uint32_t i = 0; i < n; ++i) samples[done + i] = frames_[2 * i];
    }
}

void Engine::runResampled(const float* in, float* out, uint32_t frames, const KnobParams& knobs) {
    for (uint32_t offset = 0; offset < frames; offset += maxFramesPerCall) {
        const uint32_t n = std::min(maxFramesPerCall, frames - offset);
        size_t used = 0;
        for (;;) {
            size_t usedNow = 0;
            size_t made = 0;
            soxr_process(up_, in + offset + used, n - used, &usedNow, design_.data(),
                         design_.size(), &made);
            used += usedNow;
            if (made > 0) {
                processDesignRate(design_.data(), static_cast<uint32_t>(made), knobs);
                convertDown(design_.data(), made);
            }
            if (used == n && made < design_.size()) break;
        }
        pop(out + offset, n);
    }
}

void Engine::convertDown(const float* design, size_t count) {
    size_t used = 0;
    for (;;) {
        size_t usedNow = 0;
        size_t made = 0;
        soxr_process(down_, design + used, count - used, &usedNow, hostChunk_.data(),
                     hostChunk_.size(), &made);
        used += usedNow;
        push(hostChunk_.data(), made);
        if (used == count && made < hostChunk_.size()) break;
    }
}

void Engine::push(const float* samples, size_t count) {
    const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, count));
    skip_ -= skipped;
    for (size_t i = skipped; i < count; ++i) {
        if (queueSize_ == queue_.size()) {
            droppedFrames_ += count - i;
            return;
        }
        queue_[(queueRead_ + queueSize_) % queue_.size()] = samples[i];
        ++queueSize_;
    }
}

void Engine::pop(float* out, uint32_t frames) {
    const size_t available = std::min<size_t>(frames, queueSize_);
    for (size_t i = 0; i < available; ++i) {
        out[i] = queue_[queueRead_];
        queueRead_ = (queueRead_ + 1) % queue_.size();
    }
    queueSize_ -= available;
    // Frames not there yet play as silence, and the same number is dropped when they arrive, so
    // the output stays exactly latency() frames behind the input.
    std::fill(out + available, out + frames, 0.0f);
    lateFrames_ += frames - available;
    skip_ += frames - available;
}

}  // namespace kestrovaine::plugin
