#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/audio/audio_file.h"
#include "host/audio/resample.h"
#include "host/knob_table/knob_table.h"
#include "host/render/automation.h"
#include "host/runners/runner.h"

namespace kestrovaine::host {

// Frames per Process call: any count from 1 to this. The pedal's own blocks are far smaller; the
// bound keeps one call's buffer at 512 KiB.
inline constexpr uint32_t maxBlockFrames = 65536;
inline constexpr double defaultDesignRate = 48000;

struct RenderSettings {
    KnobParams knobs = host::defaultKnobs();
    uint32_t blockFrames = 64;
    std::vector<KnobChange> automation;
    // Straight lines between the automation's values instead of steps.
    bool automationRamps = false;
    // The rate the module was voiced for; the module itself is never told a rate.
    double designRate = defaultDesignRate;
    // Sets flush-to-zero and denormals-are-zero around each Process call. Off by default, since
    // the pedal computes with denormals.
    bool flushDenormals = false;
    // Off: the module goes on from where its last call left it, for one stream handed over in
    // pieces, each rendered on its own.
    bool initModule = true;
};

// Frames done so far and in all (0 when not known), after every call.
using Progress = std::function<void(uint64_t done, uint64_t total)>;
using Notice = std::function<void(const std::string&)>;

// Init with settings.knobs (and the automation's lines at time 0), then Process block by block
// over the samples, each call's knob block following the automation. Returns the interleaved
// two-channel frames as the module wrote them. Throws std::invalid_argument for a block size
// outside 1..maxBlockFrames.
std::vector<float> renderFrames(Runner& runner, std::span<const float> input,
                                const RenderSettings& settings, const Progress& progress = {});

struct RenderRequest {
    RenderSettings settings;
    // Average every channel into the module's input; otherwise inputChannel (0-based) is used.
    bool downmix = false;
    int inputChannel = 0;
    int outputChannels = 2;
    // Applied to the module's input and to its output; 0 dB leaves the samples untouched.
    double inputGainDb = 0;
    double outputGainDb = 0;
    // Each of the first two input channels through its own amplifier (a second runner), to the
    // two output channels; a mono input goes to both.
    bool dualMono = false;
    // The output's rate; 0 keeps the input's.
    int outputRate = 0;
};

// The render of one stream pushed in pieces of any size: picks or mixes the input channel, applies
// the input gain, converts to the design rate and back when the input is at another rate, runs the
// module in calls of settings.blockFrames frames from the first, applies the output gain and hands
// 1 or 2 output channels at the input's rate to the sink. Memory does not grow with the length.
// At the design rate and 0 dB the output samples are exactly what the module wrote, and the output
// has as many frames as the input.
class RenderPipeline {
  public:
    using Sink = std::function<void(std::span<const float> interleaved)>;
    RenderPipeline(Runner& runner, const RenderRequest& request, int inputRate, int inputChannels,
                   Sink sink);
    ~RenderPipeline();
    void push(std::span<const float> interleaved);
    void finish();

    uint64_t inputFrames() const { return inputFrames_; }
    bool converts() const { return up_ != nullptr || down_ != nullptr; }
    // The largest magnitude seen on each input channel.
    const std::vector<float>& channelPeaks() const { return peaks_; }

  private:
    void runModule(bool last);
    void emitBack(std::span<const float> mono, uint64_t limit);
    // The output frames that inputFrames_ input frames make.
    uint64_t outputFor(uint64_t inputFrames) const;

    Runner& runner_;
    RenderRequest request_;
    int inputChannels_;
    double inputRate_;
    double outputRate_;
    Sink sink_;
    AutomationCursor automation_;
    float inputGain_ = 1, outputGain_ = 1;
    std::unique_ptr<Resampler> up_, down_;
    std::vector<float> mono_, atDesignRate_, frames_, back_, out_, firstChannel_;
    size_t pending_ = 0;  // start of what the module has not yet taken in atDesignRate_
    uint64_t inputFrames_ = 0, designFrames_ = 0, designFed_ = 0, emitted_ = 0;
    std::vector<float> peaks_;
};

// The notice for an input whose chosen channel is silent while another is not; nothing otherwise.
std::optional<std::string> silentChannelNotice(const std::vector<float>& peaks, int chosen);

struct RenderReport {
    uint64_t frames = 0;
    std::optional<std::string> endedEarly;
    std::vector<float> channelPeaks;
};

// Reads, renders and writes block by block. Says on notice when the input is converted; does not
// call writer.finish(), so the caller decides on the file from the report. A dual-mono request
// needs the second runner, an amplifier of its own for the right channel.
RenderReport renderStream(Runner& runner, AudioReader& reader, AudioWriter& writer,
                          const RenderRequest& request, const Notice& notice = {},
                          const Progress& progress = {}, Runner* second = nullptr);

// Two pipelines, one per amplifier, their mono outputs interleaved into two channels.
class DualMonoPipeline {
  public:
    DualMonoPipeline(Runner& left, Runner& right, const RenderRequest& request, int inputRate,
                     int inputChannels, RenderPipeline::Sink sink);
    void push(std::span<const float> interleaved);
    void finish();
    uint64_t inputFrames() const { return left_.inputFrames(); }
    const std::vector<float>& channelPeaks() const { return left_.channelPeaks(); }

  private:
    static RenderRequest side(RenderRequest request, int channel);
    void emit();

    std::vector<float> leftOut_, rightOut_, out_;
    RenderPipeline left_, right_;
    RenderPipeline::Sink sink_;
};

// A whole file's worth in memory, through the same pipeline.
Audio renderAudio(Runner& runner, const Audio& input, const RenderRequest& request,
                  const Notice& notice = {}, const Progress& progress = {});

}  // namespace kestrovaine::host
