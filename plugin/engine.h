#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/runner/runner.h"

struct soxr;

namespace kestrovaine::plugin {

// The most frames the module is given in one Process call; a longer host block is split.
inline constexpr uint32_t maxFramesPerCall = 4096;

// One plugin instance's signal path around its own module runner. At the design rate the host's
// block goes to the module as it is (split only past maxFramesPerCall), so the output is the
// module's with the host's block size. At any other rate the signal is converted to the design
// rate and back by two streaming resamplers; the output then lags the input by latency() frames
// exactly, a figure fixed when the engine is made. run() flushes denormals to zero while it runs.
class Engine {
  public:
    Engine(std::unique_ptr<host::Runner> runner, double hostRate);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Added latency in host-rate frames: 0 at the design rate.
    uint32_t latency() const { return latency_; }
    bool resampling() const { return up_ != nullptr; }

    // Starts afresh: the next run() initialises the module with that run's knobs.
    void activate();
    // in and out may be the same buffer.
    void run(const float* in, float* out, uint32_t frames, const KnobParams& knobs);

    // Host frames that were due before the resamplers delivered them (played as silence), and
    // frames dropped because the output queue was full. Both stay 0 in normal operation.
    uint64_t lateFrames() const { return lateFrames_; }
    uint64_t droppedFrames() const { return droppedFrames_; }

  private:
    void processDesignRate(float* samples, uint32_t frames, const KnobParams& knobs);
    void runResampled(const float* in, float* out, uint32_t frames, const KnobParams& knobs);
    void convertDown(const float* design, size_t count);
    void push(const float* samples, size_t count);
    void pop(float* out, uint32_t frames);

    std::unique_ptr<host::Runner> runner_;
    bool initialised_ = false;
    std::vector<float> frames_;
    soxr* up_ = nullptr;
    soxr* down_ = nullptr;
    uint32_t latency_ = 0;
    std::vector<float> design_;
    std::vector<float> hostChunk_;
    std::vector<float> queue_;
    size_t queueRead_ = 0;
    size_t queueSize_ = 0;
    uint64_t skip_ = 0;
    uint64_t lateFrames_ = 0;
    uint64_t droppedFrames_ = 0;
};

}  // namespace kestrovaine::plugin
