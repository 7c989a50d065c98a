#include "host/render/render.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "host/audio/resample.h"
#include "host/runner/denormals.h"

namespace kestrovaine::host {

std::vector<float> renderFrames(Runner& runner, std::span<const float> input,
                                const RenderSettings& settings, const Progress& progress) {
    const uint32_t block = settings.blockFrames;
    if (block < 1 || block > maxBlockFrames) {
        throw std::invalid_argument("block size " + std::to_string(block) + " is outside 1-" +
                                    std::to_string(maxBlockFrames));
    }
    if (settings.flushDenormals && !FlushDenormals::supported())
        throw std::runtime_error("--flush-denormals is supported on x86-64 machines only");
    std::vector<float> frames(2 * input.size());
    for (size_t n = 0; n < input.size(); ++n) {
        frames[2 * n] = input[n];
        frames[2 * n + 1] = input[n];
    }
    AutomationCursor automation(settings.automation, settings.knobs, settings.designRate);
    runner.init(settings.knobs);
    for (size_t first = 0; first < input.size(); first += block) {
        const size_t count = std::min<size_t>(block, input.size() - first);
        const KnobParams& knobs = automation.knobsForCall(first);
        const std::span<float> buffer(frames.data() + 2 * first, 2 * count);
        if (settings.flushDenormals) {
            const FlushDenormals flushed;
            runner.process(buffer, knobs);
        } else {
            runner.process(buffer, knobs);
        }
        if (progress) progress(first + count, input.size());
    }
    return frames;
}

Audio renderAudio(Runner& runner, const Audio& input, const RenderRequest& request,
                  const std::function<void(const std::string&)>& notice, const Progress& progress) {
    if (request.outputChannels != 1 && request.outputChannels != 2) {
        throw std::invalid_argument("output channels must be 1 or 2");
    }
    const size_t frames = input.frames();
    std::vector<float> mono(frames);
    for (size_t n = 0; n < frames; ++n) {
        const float* frame = input.samples.data() + n * input.channels;
        if (request.downmix) {
            double sum = 0;
            for (int c = 0; c < input.channels; ++c) sum += frame[c];
            mono[n] = static_cast<float>(sum / input.channels);
        } else {
            mono[n] = frame[0];
        }
    }
    const double designRate = request.settings.designRate;
    const bool convert = input.rate != designRate;
    if (convert && notice) {
        std::ostringstream text;
        text << "the input is at " << input.rate << " Hz: converting to the design rate of "
             << designRate << " Hz and back (libsoxr, very high quality)";
        notice(text.str());
    }
    const std::vector<float> atDesignRate =
        convert ? resample(mono, input.rate, designRate) : std::vector<float>();
    const std::vector<float> processed =
        renderFrames(runner, convert ? atDesignRate : mono, request.settings, progress);

    Audio out;
    out.rate = input.rate;
    out.channels = request.outputChannels;
    out.samples.resize(frames * out.channels);
    if (!convert) {
        for (size_t n = 0; n < frames; ++n) {
            for (int c = 0; c < out.channels; ++c) {
                out.samples[n * out.channels + c] = processed[2 * n + c];
            }
        }
        return out;
    }
    std::vector<float> first(processed.size() / 2);
    for (size_t n = 0; n < first.size(); ++n) first[n] = processed[2 * n];
    std::vector<float> back = resample(first, designRate, input.rate);
    back.resize(frames, 0.0f);
    for (size_t n = 0; n < frames; ++n) {
        for (int c = 0; c < out.channels; ++c) out.samples[n * out.channels + c] = back[n];
    }
    return out;
}

}  // namespace kestrovaine::host
