#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host/runners/runner.h"
#include "plugin/table_converter.h"

struct SpeexResamplerState_;

namespace kestrovaine::plugin {

// The module is always called with this many frames, whatever the host's block: the renderer's
// default block and a pedal-like call size, so that the knobs move at the same pace everywhere.
inline constexpr uint32_t moduleCallFrames = 64;
// The most host frames handled in one go; a longer host block is taken in parts of this size.
inline constexpr uint32_t maxChunkFrames = 4096;
// How long switching the enable takes, from one signal to the other.
inline constexpr double crossfadeSeconds = 0.005;

// Feeds the module frames in any grouping and calls it on a fixed grid of moduleCallFrames-frame
// calls from the first frame on, each with the knobs in force at its first frame. A call the
// frames so far do not fill is made on what there is, after a copy of the module's state is
// taken; when more frames come, the copy is written back and the call made again from the start
// with them. So the output and the knob steps are those of whole calls, with no added delay.
// alignTo() moves the grid: the call under way ends where it is, and the next is as long as it
// takes to reach the new grid.
class ModuleCalls {
  public:
    // The runner must hand out its state memory.
    explicit ModuleCalls(host::Runner& runner);

    // The next process() initialises the module with its knobs.
    void reset();
    void process(float* samples, uint32_t frames, const KnobParams& knobs);
    // The next frame fed lies at this place (below moduleCallFrames) of a call of the grid.
    void alignTo(uint32_t place);
    // The place of the next frame fed, and the frames left to the end of the call under way.
    uint32_t place() const { return (moduleCallFrames - callLength_ + filled_) % moduleCallFrames; }
    uint32_t room() const { return callLength_ - filled_; }

  private:
    host::Runner& runner_;
    std::span<std::byte> state_;
    std::vector<std::byte> saved_;
    std::array<float, moduleCallFrames> pending_{};
    std::array<float, 2 * moduleCallFrames> frames_{};
    uint32_t filled_ = 0;
    uint32_t callLength_ = moduleCallFrames;
    KnobParams callKnobs_{};
    bool initialised_ = false;
};

// One streaming sample-rate conversion of one channel: the output is aligned with the input (no
// delay of phase), only held back until the filter has seen enough input. Between whole rates it
// works from a table of every phase of the ratio (TableConverter); between others, or where the
// ratio has too many phases for a table, speexdsp's resampler interpolates in its own.
class Converter {
  public:
    Converter(double from, double to);
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    void reset();
    // Converts as much of in as out has room for; used tells how much of in was taken.
    size_t convert(const float* in, size_t count, size_t& used, float* out, size_t room);
    bool fromTable() const { return table_.has_value(); }

  private:
    std::optional<TableConverter> table_;
    SpeexResamplerState_* speex_ = nullptr;
};

// One channel's signal path around its own module runner. At the design rate the host's frames
// go to the module as they come, so the output has no added delay. At any other rate the signal
// is converted to the design rate and back, the converted frames going to the module in whole
// calls only; the output then lags the input by latency() frames exactly, a figure fixed when the
// engine is made. With the enable off, the output crossfades to
// the input delayed by the same latency while the module keeps running. run() allocates, locks
// and calls the system for nothing, and flushes denormals to zero while it runs.
class Engine {
  public:
    Engine(std::unique_ptr<host::Runner> runner, double hostRate);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Added latency in host-rate frames: 0 at the design rate.
    uint32_t latency() const { return latency_; }
    bool resampling() const { return up_ != nullptr; }
    uint32_t crossfadeFrames() const { return fadeFrames_; }

    // Starts afresh: the next run() initialises the module with that run's knobs and takes its
    // enable as it is, without a crossfade.
    void activate();
    // in and out may be the same buffer.
    void run(const float* in, float* out, uint32_t frames, const KnobParams& knobs,
             bool enabled = true);
    // The host's transport rolls and the next frame given to run() is this frame of the song:
    // the module calls are put on the song's grid, a call starting at every multiple of
    // moduleCallFrames of the song's frames at the design rate, and of the converted stream's
    // frames, counted from the song's start, at other rates. There, at the transport's normal
    // speed, the conversions start afresh on the song's time as well, so that what came before
    // leaves no trace in them; the frames still on their way are dropped for latency() frames of
    // silence. A position the frames counted since the last one agree with changes nothing.
    void locate(int64_t songFrame, double speed = 1);

    // Host frames that were due before the converters delivered them (played as silence), and
    // frames dropped because the output queue was full. Both stay 0 in normal operation.
    uint64_t lateFrames() const { return lateFrames_; }
    uint64_t droppedFrames() const { return droppedFrames_; }

  private:
    void restartOnTheSong(int64_t songFrame);
    void resetConversions();
    void processWet(const float* in, float* out, uint32_t frames, const KnobParams& knobs);
    void convertUp(const float* in, uint32_t frames, const KnobParams& knobs);
    void feedModule(const float* design, size_t count, const KnobParams& knobs);
    void endHeldCall();
    void convertDown(const float* design, size_t count);
    void push(const float* samples, size_t count);
    void pop(float* out, uint32_t frames);
    void mixDry(float* out, uint32_t frames, bool enabled);

    std::unique_ptr<host::Runner> runner_;
    ModuleCalls calls_;
    std::unique_ptr<Converter> up_;
    std::unique_ptr<Converter> down_;
    uint32_t latency_ = 0;
    std::vector<float> design_;
    // Converted frames held until they fill the module call under way, and the knobs of the
    // host block the first of them came in.
    std::array<float, moduleCallFrames> held_{};
    uint32_t heldFrames_ = 0;
    KnobParams heldKnobs_{};
    std::vector<float> hostChunk_;
    std::vector<float> queue_;
    size_t queueRead_ = 0;
    size_t queueSize_ = 0;
    uint64_t skip_ = 0;
    double hostRate_;
    uint64_t hostFed_ = 0;    // host frames given to the converter since activate
    uint64_t designFed_ = 0;  // frames the conversion to the design rate made since activate
    // The host frames of one repeat of the conversions' pattern and the design-rate frames they
    // make, or 0 where the ratio has no fraction that small.
    uint32_t patternFrames_ = 0;
    uint32_t patternDesignFrames_ = 0;
    // Set by a position: the song frame of the first host frame the conversions took since they
    // started afresh, counted in hostFed_.
    bool onTheSong_ = false;
    int64_t songAtStart_ = 0;
    // Silent host frames the conversions take ahead of the next run's, from the start of the
    // pattern to the song's frame, and their output dropped.
    uint32_t leadFrames_ = 0;
    std::vector<float> silence_;
    uint64_t lateFrames_ = 0;
    uint64_t droppedFrames_ = 0;

    std::vector<float> dry_;
    size_t dryWrite_ = 0;
    uint32_t fadeFrames_ = 1;
    uint32_t fade_ = 0;  // 0 is the dry signal, fadeFrames_ the processed one
    bool fadeSet_ = false;
};

}  // namespace kestrovaine::plugin
