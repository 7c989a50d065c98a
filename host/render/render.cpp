/*
 * Feeds audio to a module runner in two-channel blocks, either over one buffer or as a stream
 * whose channels, level and sample rate may change on the way. In the stream, pushed frames become
 * one mono signal, are brought to the design rate, queue until a block is full, pass through the
 * module and go to the sink, converted again if the output rate differs. Dual mono runs two such
 * streams and interleaves what both have delivered. A stream needs finish() once after its last
 * push, since that drains the queue and the converters and settles the output length.
 */
#include "host/render/render.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "host/runners/denormals.h"

namespace kestrovaine::host {
namespace {

// Both ways of rendering call this before they touch the runner, so a refused setting leaves the
// module as it was.
void checkSettings(const RenderSettings& settings) {
    const uint32_t block = settings.blockFrames;
    if (block < 1 || block > maxBlockFrames) {
        throw std::invalid_argument("block size " + std::to_string(block) + " is outside 1-" +
                                    std::to_string(maxBlockFrames));
    }
    if (settings.flushDenormals && !FlushDenormals::supported())
        throw std::runtime_error("--flush-denormals is supported on x86-64 machines only");
}

void process(Runner& runner, std::span<float> buffer, const KnobParams& knobs, bool flush) {
    if (flush) {
        // Lives for this one call, so the resampling and the sink's work between calls stay
        // outside it.
        const FlushDenormals flushed;
        runner.process(buffer, knobs);
    } else {
        runner.process(buffer, knobs);
    }
}

// An amplitude factor, hence 20 and not 10: 20 dB gives 10, and -6 dB gives about 0.501.
float gainOf(double db) {
    return static_cast<float>(std::pow(10.0, db / 20));
}

// Below -100 dBFS a channel counts as silent, above -60 dBFS as carrying a signal.
constexpr float silentPeak = 1e-5f;
// The gap between the two limits keeps faint noise from raising a notice: a channel peaking at
// 1e-4 (-80 dBFS) is neither silent nor a signal.
constexpr float signalPeak = 1e-3f;

// Sets only how much is read, pushed or padded at a time. The module's calls keep their own size,
// as runModule regroups the frames.
constexpr size_t readFrames = 4096;

}  // namespace

// The input is taken to be at the design rate already, since nothing here converts it. Each sample
// is copied to both channels and the runner then works in place, so the returned vector is the
// buffer the module wrote to.
std::vector<float> renderFrames(Runner& runner, std::span<const float> input,
                                const RenderSettings& settings, const Progress& progress) {
    checkSettings(settings);
    const uint32_t block = settings.blockFrames;
    std::vector<float> frames(2 * input.size());
    for (size_t n = 0; n < input.size(); ++n) {
        frames[2 * n] = input[n];
        frames[2 * n + 1] = input[n];
    }
    // The same starting knobs go to Init and to the cursor, so the first block does not begin with
    // a jump between the two.
    const KnobParams start = initialKnobs(settings.automation, settings.knobs);
    AutomationCursor automation(settings.automation, start, settings.designRate,
                                settings.automationRamps);
    if (settings.initModule) runner.init(start);
    for (size_t first = 0; first < input.size(); first += block) {
        // The last call takes what is left: 100 frames in blocks of 64 make calls of 64 and 36.
        const size_t count = std::min<size_t>(block, input.size() - first);
        const std::span<float> buffer(frames.data() + 2 * first, 2 * count);
        process(runner, buffer, automation.knobsForCall(first), settings.flushDenormals);
        if (progress) progress(first + count, input.size());
    }
    return frames;
}

RenderPipeline::RenderPipeline(Runner& runner, const RenderRequest& request, int inputRate,
                               int inputChannels, Sink sink)
    : runner_(runner),
      request_(request),
      inputChannels_(inputChannels),
      inputRate_(inputRate),
      outputRate_(request.outputRate > 0 ? request.outputRate : inputRate),
      sink_(std::move(sink)),
      automation_(request.settings.automation,
                  initialKnobs(request.settings.automation, request.settings.knobs),
                  request.settings.designRate, request.settings.automationRamps),
      peaks_(static_cast<size_t>(std::max(inputChannels, 0)), 0.0f) {
    // The initialisers run ahead of these checks, which is why peaks_ clamps the channel count at
    // 0: a negative count cast to size_t would ask for a huge vector before it could be refused
    // here.
    checkSettings(request.settings);
    if (request.outputChannels != 1 && request.outputChannels != 2) {
        throw std::invalid_argument("output channels must be 1 or 2");
    }
    if (inputChannels < 1) throw std::invalid_argument("the input has no channels");
    if (!request.downmix && (request.inputChannel < 0 || request.inputChannel >= inputChannels)) {
        throw std::invalid_argument("the input has " + std::to_string(inputChannels) +
                                    (inputChannels == 1 ? " channel" : " channels") +
                                    ": there is no channel " +
                                    std::to_string(request.inputChannel + 1));
    }
    inputGain_ = gainOf(request.inputGainDb);
    outputGain_ = gainOf(request.outputGainDb);
    // A converter exists only where the rates differ, and the other methods take a null pointer to
    // mean that no conversion is needed. Input at 48000 Hz with output at 44100 Hz, for a design
    // rate of 48000 Hz, makes down_ alone.
    if (inputRate != request.settings.designRate)
        up_ = std::make_unique<Resampler>(inputRate, request.settings.designRate);
    if (outputRate_ != request.settings.designRate)
        down_ = std::make_unique<Resampler>(request.settings.designRate, outputRate_);
    // Sized once for the largest call; runModule uses the front part of it for a shorter one.
    frames_.resize(2 * static_cast<size_t>(request.settings.blockFrames));
    if (request.settings.initModule) {
        runner_.init(initialKnobs(request.settings.automation, request.settings.knobs));
    }
}

RenderPipeline::~RenderPipeline() = default;

void RenderPipeline::push(std::span<const float> interleaved) {
    const size_t frames = interleaved.size() / inputChannels_;
    mono_.resize(frames);
    for (size_t n = 0; n < frames; ++n) {
        const float* frame = interleaved.data() + n * inputChannels_;
        // Peaks are taken on every channel, used or not, and before the gain, so that
        // silentChannelNotice can compare the channels as they came in. fmax passes over a NaN
        // sample, which would otherwise stick in the peak.
        for (int c = 0; c < inputChannels_; ++c)
            peaks_[c] = std::fmax(peaks_[c], std::fabs(frame[c]));
        float v = 0;
        if (request_.downmix) {
            // Summed in double and rounded to float once, after the division.
            double sum = 0;
            for (int c = 0; c < inputChannels_; ++c) sum += frame[c];
            v = static_cast<float>(sum / inputChannels_);
        } else {
            v = frame[request_.inputChannel];
        }
        mono_[n] = request_.inputGainDb != 0 ? v * inputGain_ : v;
    }
    inputFrames_ += frames;
    // The queue may still hold frames from earlier pushes, and a converter can give out more or
    // fewer frames than it took, so the growth of the queue is what counts as new design-rate
    // frames.
    const size_t before = atDesignRate_.size();
    if (up_) {
        up_->push(mono_, atDesignRate_);
    } else {
        atDesignRate_.insert(atDesignRate_.end(), mono_.begin(), mono_.end());
    }
    designFrames_ += atDesignRate_.size() - before;
    runModule(false);
}

// Runs whole blocks only, unless last is set, so the module sees the same calls however the input
// was cut up. With blocks of 64 and pushes of 100, the first push makes one call and leaves 36
// frames; the second finds 136, makes two calls and leaves 8. With last set, a final shorter call
// takes the rest.
void RenderPipeline::runModule(bool last) {
    const size_t block = request_.settings.blockFrames;
    const int oc = request_.outputChannels;
    const bool gain = request_.outputGainDb != 0;
    while (atDesignRate_.size() - pending_ >= block || (last && atDesignRate_.size() > pending_)) {
        const size_t count = std::min(block, atDesignRate_.size() - pending_);
        for (size_t n = 0; n < count; ++n) {
            frames_[2 * n] = frames_[2 * n + 1] = atDesignRate_[pending_ + n];
        }
        const std::span<float> buffer(frames_.data(), 2 * count);
        // designFed_ counts the frames the module has already taken, so the automation's time
        // follows the module and not the input, which may be ahead of it or at another rate.
        process(runner_, buffer, automation_.knobsForCall(designFed_),
                request_.settings.flushDenormals);
        designFed_ += count;
        pending_ += count;
        // Only the first channel goes through the converter; emitBack copies it to each output
        // channel. The limit passed on is the output length that the input so far is worth.
        if (down_) {
            firstChannel_.resize(count);
            for (size_t n = 0; n < count; ++n) firstChannel_[n] = frames_[2 * n];
            back_.clear();
            down_->push(firstChannel_, back_);
            emitBack(back_, outputFor(inputFrames_));
            continue;
        }
        // Without a converter one output channel takes the module's first, and two take both as
        // written.
        out_.resize(count * oc);
        for (size_t n = 0; n < count; ++n) {
            for (int c = 0; c < oc; ++c) {
                const float v = frames_[2 * n + c];
                out_[n * oc + c] = gain ? v * outputGain_ : v;
            }
        }
        sink_(out_);
        emitted_ += count;
    }
    // Frames already used are dropped once per run, not once per block, so what remains is moved
    // only once. pending_ must go back to 0 with it, as it is an index into this vector.
    atDesignRate_.erase(atDesignRate_.begin(),
                        atDesignRate_.begin() + static_cast<std::ptrdiff_t>(pending_));
    pending_ = 0;
}

// Always worked out from the total, so rounding does not build up from push to push: 1000 frames
// from 44100 Hz to 48000 Hz make 1088.4, rounded to 1088. At equal rates the count is returned
// without any arithmetic.
uint64_t RenderPipeline::outputFor(uint64_t inputFrames) const {
    if (outputRate_ == inputRate_) return inputFrames;
    return static_cast<uint64_t>(std::llround(inputFrames * outputRate_ / inputRate_));
}

// Writes at most as many frames as bring emitted_ up to limit and drops the rest: with 990 emitted
// and a limit of 1000, 10 of 64 go out. The comparison keeps the unsigned subtraction from
// wrapping when the limit is already passed. The sink is not called for nothing.
void RenderPipeline::emitBack(std::span<const float> mono, uint64_t limit) {
    const uint64_t room = limit > emitted_ ? limit - emitted_ : 0;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(mono.size(), room));
    if (count == 0) return;
    const int oc = request_.outputChannels;
    const bool gain = request_.outputGainDb != 0;
    out_.resize(count * oc);
    for (size_t n = 0; n < count; ++n) {
        const float v = gain ? mono[n] * outputGain_ : mono[n];
        for (int c = 0; c < oc; ++c) out_[n * oc + c] = v;
    }
    sink_(out_);
    emitted_ += count;
}

// The order matters: the first converter's tail has to be in the queue and its length settled
// before the module's last call, and that call has to be made before the second converter is
// flushed.
void RenderPipeline::finish() {
    const double designRate = request_.settings.designRate;
    uint64_t designTarget = designFrames_;
    if (up_) {
        const size_t before = atDesignRate_.size();
        up_->flush(atDesignRate_);
        designFrames_ += atDesignRate_.size() - before;
        // The length a one-shot conversion gives: the converter's own tail is cut or padded.
        designTarget = static_cast<uint64_t>(std::llround(inputFrames_ * designRate / inputRate_));
        // For 44100 frames at 44100 Hz the target is 48000 at the design rate; a total of 48010
        // loses its last 10, and 47990 gains 10 zeros. No more can be cut than is still queued,
        // because the module has already taken the rest.
        if (designFrames_ > designTarget) {
            const uint64_t surplus =
                std::min<uint64_t>(designFrames_ - designTarget, atDesignRate_.size() - pending_);
            atDesignRate_.resize(atDesignRate_.size() - surplus);
        } else {
            atDesignRate_.resize(atDesignRate_.size() + (designTarget - designFrames_), 0.0f);
        }
    }
    runModule(true);
    if (!down_) return;
    back_.clear();
    down_->flush(back_);
    const uint64_t target = outputFor(inputFrames_);
    // Rounding twice can miss the target by a little. 1001 frames at 192000 Hz become 250 at 48000
    // Hz, which are worth 1000 on the way back; the converter's output stops there and the loop
    // below adds one zero frame to reach 1001.
    const auto backLength =
        static_cast<uint64_t>(std::llround(designTarget * outputRate_ / designRate));
    emitBack(back_, std::min(target, backLength));
    std::vector<float> zeros(readFrames, 0.0f);
    // Each pass raises emitted_ by at least one frame, as both the chunk and the room left are
    // above zero, so the loop ends exactly at target.
    while (emitted_ < target) {
        emitBack({zeros.data(),
                  static_cast<size_t>(std::min<uint64_t>(zeros.size(), target - emitted_))},
                 target);
    }
}

// An index outside peaks, such as a negative one, gives no notice.
std::optional<std::string> silentChannelNotice(const std::vector<float>& peaks, int chosen) {
    if (chosen < 0 || static_cast<size_t>(chosen) >= peaks.size() || peaks[chosen] >= silentPeak) {
        return std::nullopt;
    }
    // peaks.size() stands for none found yet. On equal peaks the lower channel stays: {0, 0.5,
    // 0.5} with channel 0 chosen names channel 2, as the text counts from 1.
    size_t loudest = peaks.size();
    for (size_t c = 0; c < peaks.size(); ++c) {
        if (static_cast<int>(c) != chosen && peaks[c] > signalPeak &&
            (loudest == peaks.size() || peaks[c] > peaks[loudest])) {
            loudest = c;
        }
    }
    if (loudest == peaks.size()) return std::nullopt;
    const std::string other = std::to_string(loudest + 1);
    return "channel " + std::to_string(chosen + 1) + " of the input is silent while channel " +
           other + " is not: choose it with --input-channel " + other +
           ", or mix them with --downmix";
}

namespace {

// Says nothing when notice is empty or when both rates equal the design rate. It works out the
// output rate by the same rule as the pipeline, and the callers build the pipeline first, so a
// refused request is not announced as a conversion.
void sayConversion(const Notice& notice, int rate, const RenderRequest& request) {
    const double designRate = request.settings.designRate;
    const int outputRate = request.outputRate > 0 ? request.outputRate : rate;
    if (!notice || (rate == designRate && outputRate == designRate)) return;
    std::ostringstream text;
    if (rate == designRate) {
        text << "converting the output from the design rate of " << designRate << " Hz to "
             << outputRate << " Hz (libsoxr, very high quality)";
    } else if (outputRate == rate) {
        text << "the input is at " << rate << " Hz: converting to the design rate of " << designRate
             << " Hz and back (libsoxr, very high quality)";
    } else {
        text << "the input is at " << rate << " Hz: converting to the design rate of " << designRate
             << " Hz";
        // Input at 44100 Hz with output at a design rate of 48000 Hz is converted once, so the
        // second rate is left out.
        if (outputRate != designRate) text << " and to " << outputRate << " Hz for the output";
        text << " (libsoxr, very high quality)";
    }
    notice(text.str());
}

}  // namespace

// Works on its own copy, so both sides share settings, gains and output rate and differ only in
// the channel they pick.
RenderRequest DualMonoPipeline::side(RenderRequest request, int channel) {
    request.downmix = false;
    request.inputChannel = channel;
    request.outputChannels = 1;
    request.dualMono = false;
    return request;
}

// The buffers are declared ahead of the pipelines whose sinks fill them, so they are built first
// and destroyed last. Those sinks hold this, so the object must not be copied or moved. The right
// side picks channel min(channels, 2) - 1: 1 for stereo or more, and 0 for mono, which feeds both
// amplifiers the same signal.
DualMonoPipeline::DualMonoPipeline(Runner& left, Runner& right, const RenderRequest& request,
                                   int inputRate, int inputChannels, RenderPipeline::Sink sink)
    : left_(left, side(request, 0), inputRate, inputChannels,
            [this](std::span<const float> out) {
                leftOut_.insert(leftOut_.end(), out.begin(), out.end());
            }),
      right_(right, side(request, std::min(inputChannels, 2) - 1), inputRate, inputChannels,
             [this](std::span<const float> out) {
                 rightOut_.insert(rightOut_.end(), out.begin(), out.end());
             }),
      sink_(std::move(sink)) {
    // side() sets one output channel for each pipeline, so their own checks cannot see the
    // caller's value and it is tested here.
    if (request.outputChannels != 2)
        throw std::invalid_argument("dual mono gives two output channels");
}

// Sends only the frames both sides have. With 128 on the left and 64 on the right, 64 go out and
// the left keeps 64 for the next call.
void DualMonoPipeline::emit() {
    const size_t frames = std::min(leftOut_.size(), rightOut_.size());
    if (frames == 0) return;
    out_.resize(2 * frames);
    for (size_t n = 0; n < frames; ++n) {
        out_[2 * n] = leftOut_[n];
        out_[2 * n + 1] = rightOut_[n];
    }
    leftOut_.erase(leftOut_.begin(), leftOut_.begin() + static_cast<std::ptrdiff_t>(frames));
    rightOut_.erase(rightOut_.begin(), rightOut_.begin() + static_cast<std::ptrdiff_t>(frames));
    sink_(out_);
}

void DualMonoPipeline::push(std::span<const float> interleaved) {
    left_.push(interleaved);
    right_.push(interleaved);
    emit();
}

// Both sides must be finished before the last emit, or one tail would wait for a partner. They
// were given the same frames at the same rates, so they end at the same length.
void DualMonoPipeline::finish() {
    left_.finish();
    right_.finish();
    emit();
}

namespace {

// Serves both pipeline types, which share the methods used here. The report is filled after the
// loop, when the frame count, the peaks and the reader's state are final.
template <typename Pipeline>
RenderReport pump(Pipeline& pipeline, AudioReader& reader, const Progress& progress) {
    std::vector<float> block(readFrames * static_cast<size_t>(reader.channels()));
    const uint64_t total = reader.claimedFrames().value_or(0);
    while (const size_t frames = reader.read(block)) {
        pipeline.push({block.data(), frames * reader.channels()});
        // The total is only what the file claims, so the frames read are capped at it. The call
        // after the loop brings progress to the end if the file held fewer.
        if (progress) progress(std::min(reader.framesRead(), total), total);
    }
    pipeline.finish();
    if (progress && total != 0) progress(total, total);
    RenderReport report;
    report.frames = pipeline.inputFrames();
    report.endedEarly = reader.endedEarly();
    report.channelPeaks = pipeline.channelPeaks();
    return report;
}

}  // namespace

RenderReport renderStream(Runner& runner, AudioReader& reader, AudioWriter& writer,
                          const RenderRequest& request, const Notice& notice,
                          const Progress& progress, Runner* second) {
    // Holds writer by reference, which is enough because the pipeline that uses it ends within
    // this function.
    const auto sink = [&writer](std::span<const float> out) { writer.write(out); };
    if (request.dualMono) {
        if (second == nullptr) throw std::invalid_argument("dual mono needs a second amplifier");
        DualMonoPipeline pipeline(runner, *second, request, reader.rate(), reader.channels(), sink);
        sayConversion(notice, reader.rate(), request);
        return pump(pipeline, reader, progress);
    }
    RenderPipeline pipeline(runner, request, reader.rate(), reader.channels(), sink);
    sayConversion(notice, reader.rate(), request);
    return pump(pipeline, reader, progress);
}

Audio renderAudio(Runner& runner, const Audio& input, const RenderRequest& request,
                  const Notice& notice, const Progress& progress) {
    Audio out;
    out.rate = request.outputRate > 0 ? request.outputRate : input.rate;
    out.channels = request.outputChannels;
    // Exact when the rate stays the same; with a conversion to a higher rate the vector grows as
    // needed.
    out.samples.reserve(input.frames() * out.channels);
    RenderPipeline pipeline(
        runner, request, input.rate, input.channels, [&out](std::span<const float> samples) {
            out.samples.insert(out.samples.end(), samples.begin(), samples.end());
        });
    sayConversion(notice, input.rate, request);
    const size_t frames = input.frames();
    for (size_t first = 0; first < frames; first += readFrames) {
        const size_t count = std::min(readFrames, frames - first);
        pipeline.push({input.samples.data() + first * input.channels, count * input.channels});
        if (progress) progress(first + count, frames);
    }
    // Also reached for an empty input, which gives an Audio with its rate and channels set and no
    // samples.
    pipeline.finish();
    return out;
}

}  // namespace kestrovaine::host
