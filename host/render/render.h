#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/audio/audio_file.h"
#include "host/automation/automation.h"
#include "host/knobs/knob_table.h"
#include "host/runner/runner.h"

namespace kestrovaine::host {

// Frames per Process call: any count from 1 to this. The pedal's own blocks are far smaller; the
// bound keeps one call's buffer at 512 KiB.
inline constexpr uint32_t maxBlockFrames = 65536;
inline constexpr double defaultDesignRate = 48000;

struct RenderSettings {
    KnobParams knobs = host::defaultKnobs();
    uint32_t blockFrames = 64;
    std::vector<KnobChange> automation;
    // The rate the module was voiced for; the module itself is never told a rate.
    double designRate = defaultDesignRate;
    // Sets flush-to-zero and denormals-are-zero around each Process call. Off by default, since
    // the pedal computes with denormals.
    bool flushDenormals = false;
};

// Frames done so far and in all, after every call.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Init with settings.knobs, then Process block by block over the samples, each call's knob block
// following the automation. Returns the interleaved two-channel frames as the module wrote them.
// Throws std::invalid_argument for a block size outside 1..maxBlockFrames.
std::vector<float> renderFrames(Runner& runner, std::span<const float> input,
                                const RenderSettings& settings, const Progress& progress = {});

struct RenderRequest {
    RenderSettings settings;
    // Average every channel into the module's input; otherwise the first channel is used.
    bool downmix = false;
    int outputChannels = 2;
};

// A whole file's worth: picks or mixes the input channel, converts to the design rate and back
// when the input is at another rate (said through notice), and writes 1 or 2 output channels.
// At the design rate the output samples are exactly what the module wrote.
Audio renderAudio(Runner& runner, const Audio& input, const RenderRequest& request,
                  const std::function<void(const std::string&)>& notice = {},
                  const Progress& progress = {});

}  // namespace kestrovaine::host
