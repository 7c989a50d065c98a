/*
 * Turns the render options into finished audio files, one for a single input or one per input when
 * the output is a folder. runRender checks the options, packs the engine settings into one
 * request, and either runs a single job or lets worker threads draw jobs from a shared list. A job
 * streams samples from a reader through an engine into a writer, or renders the demo riff when it
 * has no input. The option set, the request and the message sink are shared by the workers, while
 * each worker has engines of its own. Job failures come back as exit codes.
 */
#include "tools/render_command.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/audio/audio_file.h"
#include "host/audio/printable.h"
#include "host/design_rate.h"
#include "host/render/riff.h"
#include "host/runners/shared_library_runner.h"

namespace kestrovaine::tools {
namespace {

namespace fs = std::filesystem;

// Files shorter than this finish before a bar would be any use.
constexpr double progressMinimumSeconds = 5.0;

// Redraws one line in place by starting it with a carriage return. The object has to go out of
// scope before other text is printed, because its destructor is what ends the line.
class ProgressBar {
  public:
    explicit ProgressBar(std::ostream& err) : err_(err) {}
    ~ProgressBar() {
        // shown_ stays at -1 until the first draw, so a bar that never appeared leaves no blank
        // line behind.
        if (shown_ >= 0) err_ << '\n';
    }
    void operator()(uint64_t done, uint64_t total) {
        // A total of zero counts as complete, which also avoids dividing by zero.
        const int percent = total ? static_cast<int>(100 * done / total) : 100;
        // Progress calls can come far more often than the percentage moves; this skips the write
        // and flush when the text would be the same.
        if (percent == shown_) return;
        shown_ = percent;
        constexpr int width = 40;
        // Integer division rounds down: 37 percent gives 37 * 40 / 100 = 14 hashes and 26 dots,
        // and the bar is full only at 100.
        const int filled = percent * width / 100;
        err_ << "\rrendering [" << std::string(filled, '#') << std::string(width - filled, '.')
             << "] " << percent << "%" << std::flush;
    }

  private:
    std::ostream& err_;
    int shown_ = -1;
};

// Notices and errors from jobs that may run at once, a line at a time.
class Messages {
  public:
    Messages(const Console& console, bool quiet) : console_(console), quiet_(quiet) {}
    void notice(const std::string& prefix, const std::string& text) {
        // The quiet option drops notices here, while direct calls to error still print. The lock
        // is taken inside error, so it must not be held here: std::mutex cannot be locked twice by
        // one thread.
        if (!quiet_) error(prefix, text);
    }
    void error(const std::string& prefix, const std::string& text) {
        const std::lock_guard lock(mutex_);
        console_.err << "kestrovaine: " << prefix << text << '\n';
    }
    // Hands out the stream without the lock. That suits the progress bar, which draws only in a
    // single-file render; a batch passes showProgress as false.
    std::ostream& stream() { return console_.err; }

  private:
    const Console& console_;
    bool quiet_;
    std::mutex mutex_;
};

// Needs a non-zero sample count and peak, because it divides by the one and takes the logarithm of
// the other; sayLevel calls it only when some samples went over. A peak of 1.26 gives 20 *
// log10(1.26), shown as +2.0 dBFS, and 50 samples of 2000 are shown as 2.5 %. The plus sign is
// switched on for the peak alone.
std::string clippingNotice(const host::LevelReport& level, const host::OutputFormat& format) {
    std::ostringstream text;
    const double percent = 100.0 * static_cast<double>(level.overFullScale) / level.samples;
    text << std::fixed << std::setprecision(1) << "the output goes over full scale (peak "
         << std::showpos << 20 * std::log10(level.peak) << std::noshowpos
         << " dBFS): " << level.overFullScale << " of " << level.samples << " samples (" << percent
         << " %) ";
    if (format.pcm()) {
        // Three outcomes are told apart: PCM has already lost the peaks, float still holds them,
        // and for other formats the clipping is left to playback. Float is recognised by the word
        // in describe(), so rewording that text changes which message appears.
        text << "were clipped in the " << format.describe() << " file";
    } else if (format.describe().find("float") != std::string::npos) {
        text << "are kept in the float file, but a player will clip them";
    } else {
        text << "will clip when the file is played";
    }
    text << "; lower --output-gain or --master";
    return text.str();
}

struct Job {
    std::string input;  // empty: the demo riff
    std::string output;
    std::string prefix;  // for messages: "" for a single file, "NAME: " in a batch
};

// Runs jobs one after another or from several threads at once. It keeps references to the options,
// request and messages, so these must outlive it, and run leaves its members unchanged after
// construction. What differs between threads, the engines, is passed to run.
class Renderer {
  public:
    Renderer(const RenderOptions& options, const host::RenderRequest& request,
             std::optional<host::SampleFormat> sample, Messages& messages)
        : options_(options), request_(request), sample_(sample), messages_(messages) {
        // raw_ stays empty unless an input format is named. A name other than s16 or s24 is taken
        // as f32, so a new raw format needs a branch of its own here.
        if (!options.inputFormat.empty()) {
            host::RawInput raw;
            raw.sample = options.inputFormat == "s16"   ? host::RawInput::Sample::s16
                         : options.inputFormat == "s24" ? host::RawInput::Sample::s24
                                                        : host::RawInput::Sample::f32;
            raw.rate = options.inputRate;
            raw.channels = options.inputChannels;
            raw_ = raw;
        }
    }

    // Reports a std::exception as a message and an exit code instead of letting it out, so one bad
    // file in a batch does not stop the worker from taking the next. The second engine is null
    // except for dual-mono.
    int run(const Job& job, host::Runner& runner, host::Runner* second, bool showProgress) {
        try {
            // Has to come before the writer is made, since the output would otherwise be opened
            // over the audio still to be read. Standard input and the demo riff have no input path
            // to compare.
            if (!job.input.empty() && job.input != "-" && sameFile(job.input, job.output)) {
                messages_.error(job.prefix, "the output " + host::inQuotes(job.output) +
                                                " is the input file; choose another output path");
                return exitFailure;
            }
            if (job.input.empty()) return renderRiff(job, runner);
            host::AudioReader reader(job.input, raw_);
            for (const auto& text : reader.notices()) messages_.notice(job.prefix, text);
            const host::OutputFormat format =
                host::chooseOutputFormat(job.output, options_.container, sample_,
                                         outputRate(reader.rate()), options_.channels);
            host::WriterOptions writerOptions = writerOptionsFor(job);
            // The expected length is counted in output frames, so the claimed length is scaled by
            // the rate ratio: 441000 frames at 44100 Hz written at 48000 Hz give 480000. An input
            // that claims no length leaves the field as it was.
            if (const auto claimed = reader.claimedFrames()) {
                writerOptions.expectedFrames = static_cast<uint64_t>(std::llround(
                    static_cast<double>(*claimed) * outputRate(reader.rate()) / reader.rate()));
            }
            // Made after the reader, whose rate it needs; an input that cannot be opened therefore
            // throws before the writer exists.
            host::AudioWriter writer(job.output, format, outputRate(reader.rate()),
                                     options_.channels, writerOptions);
            // An unknown length counts as 0 seconds, which falls below the minimum and so shows no
            // bar.
            const double seconds =
                static_cast<double>(reader.claimedFrames().value_or(0)) / reader.rate();
            host::RenderReport report;
            {
                // The inner block ends the bar, and with it the terminal line, before the level
                // and silence notices are printed. The progress callback refers to the bar and
                // lives in the same block.
                ProgressBar bar(messages_.stream());
                host::Progress progress;
                if (showProgress && seconds > progressMinimumSeconds) {
                    progress = [&bar](uint64_t d, uint64_t t) { bar(d, t); };
                }
                report = host::renderStream(
                    runner, reader, writer, request_,
                    [&](const std::string& text) { messages_.notice(job.prefix, text); }, progress,
                    second);
            }
            sayLevel(job, writer);
            if (!request_.downmix) {
                if (const auto silent =
                        host::silentChannelNotice(report.channelPeaks, request_.inputChannel)) {
                    messages_.notice(job.prefix, *silent);
                }
            }
            // Finishing comes before the check for an early end, so a truncated input still leaves
            // an output with the frames that were read, although the job returns a failure.
            writer.finish();
            if (report.endedEarly) {
                messages_.error(job.prefix, host::inQuotes(reader.name()) + " ends early: " +
                                                *report.endedEarly + "; rendered the " +
                                                std::to_string(report.frames) + " frames it holds");
                return exitFailure;
            }
            return exitOk;
        } catch (const host::UnknownContainer& e) {
            // This handler stands ahead of the general one because the first match wins; the order
            // is what gives an unknown container the usage code.
            messages_.error(job.prefix, e.what());
            return exitUsage;
        } catch (const std::exception& e) {
            messages_.error(job.prefix, e.what());
            return exitFailure;
        }
    }

  private:
    // Has no reader, so it feeds the pipeline directly with one mono buffer made at the design
    // rate. That rate, rounded to a whole number, takes the place of an input file's rate.
    int renderRiff(const Job& job, host::Runner& runner) {
        const int rate = static_cast<int>(std::lround(options_.designRate));
        messages_.notice(job.prefix, "no input file: rendering the built-in demo riff");

        const std::vector<float> riff = host::demoRiff(options_.designRate);
        const host::OutputFormat format = host::chooseOutputFormat(
            job.output, options_.container, sample_, outputRate(rate), options_.channels);
        host::WriterOptions writerOptions = writerOptionsFor(job);
        writerOptions.expectedFrames = riff.size();
        host::AudioWriter writer(job.output, format, outputRate(rate), options_.channels,
                                 writerOptions);
        // The sink writes to the writer by reference, so the writer is declared first and outlives
        // the pipeline.
        host::RenderPipeline pipeline(runner, request_, rate, 1,
                                      [&writer](std::span<const float> out) { writer.write(out); });
        pipeline.push(riff);
        // The pipeline is finished before the level is read and the writer closed, so that samples
        // it still holds can reach the writer and be counted.
        pipeline.finish();
        sayLevel(job, writer);
        writer.finish();
        return exitOk;
    }

    int outputRate(int inputRate) const {
        // Zero or less means the output keeps the input's rate.
        return options_.outputRate > 0 ? options_.outputRate : inputRate;
    }

    host::WriterOptions writerOptionsFor(const Job& job) {
        host::WriterOptions writerOptions;
        writerOptions.quality = options_.quality;
        writerOptions.output.force = options_.force;
        writerOptions.output.noOverwrite = options_.noOverwrite;
        // The prefix is copied into the callback, so it does not depend on the Job, but the
        // captured this pointer means the Renderer must outlive the writer that holds these
        // options.
        writerOptions.output.notice = [this, prefix = job.prefix](const std::string& text) {
            messages_.notice(prefix, text);
        };
        return writerOptions;
    }

    void sayLevel(const Job& job, const host::AudioWriter& writer) {
        if (writer.level().overFullScale > 0) {
            messages_.notice(job.prefix, clippingNotice(writer.level(), writer.format()));
        }
    }

    const RenderOptions& options_;
    const host::RenderRequest& request_;
    std::optional<host::SampleFormat> sample_;
    Messages& messages_;
    std::optional<host::RawInput> raw_;
};

// A trailing slash asks for a folder whatever the number of inputs. An existing folder named
// without the slash counts only with two or more inputs; with one, runRender refuses it and asks
// for the slash.
bool folderOutput(const RenderOptions& options) {
    return (!options.output.empty() && options.output.back() == '/') ||
           (options.inputs.size() > 1 && fs::is_directory(options.output));
}

// The output of each input in a folder: its name, with the container's extension if one is
// named, or WAV's when its own is no container this build writes.
std::vector<Job> planFolder(const RenderOptions& options, Messages& messages, int& code) {
    // On a refusal the list comes back empty and code holds the reason, so the caller must look at
    // code when there are no jobs. Nothing has been created or rendered by then.
    const fs::path folder = options.output;
    std::vector<Job> jobs;
    std::map<std::string, std::string> taken;
    const auto names = host::containerNames();
    const auto writable = [&](const std::string& ext) {
        return std::find(names.begin(), names.end(), ext) != names.end();
    };
    for (const std::string& input : options.inputs) {
        if (input == "-") {
            messages.error("", "standard input cannot go into a folder: render it on its own");
            code = exitUsage;
            return {};
        }
        fs::path name = fs::path(input).filename();
        std::string ext = name.extension().string();
        ext = ext.empty() ? "" : ext.substr(1);
        // Lower case is for the look-up only, so a name that keeps its extension keeps its
        // spelling too. The cast matters because tolower is undefined for negative char values.
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!options.container.empty()) {
            // Only the last extension is replaced: with the container flac, take.2.wav becomes
            // take.2.flac.
            name.replace_extension("." + options.container);
        } else if (!writable(ext)) {
            name.replace_extension(".wav");
        }
        const std::string output = (folder / name).string();
        // Inputs from different folders can share a name: a/x.wav and b/x.wav both map to x.wav in
        // the output folder. Stopping here keeps one render from replacing the other, or two
        // workers from writing one file together.
        if (const auto other = taken.find(output); other != taken.end()) {
            messages.error("", host::inQuotes(input) + " and " + host::inQuotes(other->second) +
                                   " would both be written to " + host::inQuotes(output));
            code = exitFailure;
            return {};
        }
        taken.emplace(output, input);
        jobs.push_back({input, output, name.string() + ": "});
    }
    return jobs;
}

// The module library that parallel jobs load private copies of: for an installed program the one
// installed beside it, otherwise this build's; empty where there is none.
std::string moduleLibrary() {
    if (std::string_view(KESTROVAINE_MODULE_LIBRARY).empty()) return {};
    std::error_code error;
    // The link names the running program on Linux. Where it cannot be read, the error code is set
    // instead of an exception thrown, and the search moves on to the build's own path.
    const auto program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto installed =
            (program.parent_path() / KESTROVAINE_INSTALLED_LIBRARY).lexically_normal();
        if (fs::exists(installed, error)) return installed.string();
    }
    if (fs::exists(KESTROVAINE_MODULE_LIBRARY, error)) return KESTROVAINE_MODULE_LIBRARY;
    return {};
}

// With privateCopy set the choice is ignored and the module library is loaded; otherwise this is
// the same as startEngine.
std::unique_ptr<host::Runner> startJobEngine(const EngineChoice& choice, bool privateCopy) {
    if (privateCopy) return host::makeSharedLibraryRunner(moduleLibrary());
    return startEngine(choice);
}

}  // namespace

std::unique_ptr<host::Runner> startEngine(const EngineChoice& choice) {
    return host::makeRunner(host::parseRunnerKind(choice.name), {choice.imagePath});
}

// Usage errors are looked for before any engine starts, so that a mistyped option costs no
// rendering. Exceptions from the set-up and from a single render's engines end in the handlers at
// the bottom.
int runRender(const RenderOptions& options, const Console& console) {
    Messages messages(console, options.quiet);
    try {
        std::optional<host::SampleFormat> sample;
        if (!options.format.empty()) sample = host::parseSampleFormat(options.format);
        const bool batch = folderOutput(options);
        if (!batch && options.inputs.size() > 1) {
            messages.error("", std::to_string(options.inputs.size()) +
                                   " inputs go into a folder: end the output " +
                                   host::inQuotes(options.output) +
                                   " with / to make one, or name an existing folder");
            return exitUsage;
        }
        if (!batch && options.output != "-" && fs::is_directory(options.output)) {
            messages.error("", "the output " + host::inQuotes(options.output) +
                                   " is a folder (end it with / to render into it)");
            return exitFailure;
        }
        // These calls are made only for the exception they may throw: the result is dropped, and
        // the rate and channel count are fillers that each job later replaces with its own. A
        // batch has no single output name to judge, so only a named container is checked.
        if (!batch) {
            // An unknown container is a usage error found before anything is read or made.
            host::chooseOutputFormat(options.output, options.container, sample, 48000, 2);
        } else if (!options.container.empty()) {
            host::chooseOutputFormat("", options.container, sample, 48000, 2);
        }

        host::RenderRequest request;
        request.settings.knobs = options.knobs;
        request.settings.blockFrames = options.blockFrames;
        request.settings.designRate = options.designRate;
        request.settings.flushDenormals = options.flushDenormals;
        request.settings.automationRamps = options.ramps;
        request.downmix = options.downmix;
        // The option counts channels from 1 and the request from 0, so 2 becomes 1. An unset
        // option, 0, also selects the first channel.
        request.inputChannel = options.inputChannel > 0 ? options.inputChannel - 1 : 0;
        request.outputChannels = options.channels;
        request.inputGainDb = options.inputGainDb;
        request.outputGainDb = options.outputGainDb;
        request.dualMono = options.stereo == "dual-mono";
        request.outputRate = options.outputRate;
        if (request.dualMono &&
            (options.channels != 2 || options.downmix || options.inputChannel)) {
            messages.error("",
                           "--stereo dual-mono takes the first two input channels to two "
                           "output channels: drop --channels 1, --downmix and --input-channel");
            return exitUsage;
        }
        if (!options.automation.empty()) {
            request.settings.automation = host::readAutomationFile(options.automation);
        }
        // The precision is set just before the ratio and so affects it alone, as three significant
        // digits: 1.08843 is printed as 1.09.
        if (options.designRate != host::designRate) {
            std::ostringstream text;
            text << "the module was voiced for " << host::designRate << " Hz: at --design-rate "
                 << options.designRate
                 << " every filter and the clipper's tone move by a factor of "
                 << std::setprecision(3) << options.designRate / host::designRate;
            messages.notice("", text.str());
        }
        Renderer renderer(options, request, sample, messages);

        const bool native = host::parseRunnerKind(options.engine.name) == host::RunnerKind::native;
        // The right channel's amplifier: another emulated pedal, or a private copy of the library.
        const auto secondEngine = [&]() -> std::unique_ptr<host::Runner> {
            // A null result is the normal case and means there is no second amplifier. The
            // exception below is caught by runRender for a single file and by the worker in a
            // batch.
            if (!request.dualMono) return nullptr;
            if (native && moduleLibrary().empty()) {
                throw std::runtime_error(
                    "--stereo dual-mono needs the module library for a second amplifier, and "
                    "this build has none");
            }
            return startJobEngine(options.engine, native);
        };
        if (!batch) {
            auto runner = startEngine(options.engine);
            auto second = secondEngine();
            // No inputs at all gives an empty input path, which makes run render the demo riff.
            const Job job{options.inputs.empty() ? "" : options.inputs.front(), options.output, ""};
            return renderer.run(job, *runner, second.get(),
                                console.errIsTerminal && !options.quiet);
        }

        int code = exitOk;
        const std::vector<Job> jobs = planFolder(options, messages, code);
        if (jobs.empty()) return code;
        std::error_code error;
        fs::create_directories(options.output, error);
        // create_directories reports no error for a folder that already exists, so the outcome is
        // judged by the error code and by what is now at the path, not by its return value.
        if (error || !fs::is_directory(options.output)) {
            messages.error("", "cannot make the folder " + host::inQuotes(options.output) + ": " +
                                   (error ? error.message() : "a file has that name"));
            return exitFailure;
        }
        const bool privateCopies = !moduleLibrary().empty();
        // There is no use for more workers than files: 8 jobs for 3 files give 3 workers. A value
        // of 0 still renders, because the calling thread works through the list itself.
        unsigned workers = std::min<unsigned>(options.jobs, static_cast<unsigned>(jobs.size()));
        // Native engines may run side by side only when each has its own copy of the module
        // library. Other engine kinds are separate instances and keep their workers.
        if (workers > 1 && native && !privateCopies) {
            messages.notice("",
                            "this build has no module library to give each job a copy of its "
                            "own: rendering one file at a time");
            workers = 1;
        }
        // The first worker's engine is made here, so that a library that cannot be loaded
        // costs the parallelism and not the render.
        std::unique_ptr<host::Runner> first;
        if (workers > 1 && native) {
            try {
                first = startJobEngine(options.engine, true);
            } catch (const std::exception& e) {
                messages.notice("", std::string(e.what()) + ": rendering one file at a time");
                workers = 1;
            }
        }
        // Reached with an empty pointer for one worker, for an engine that is not native, or after
        // the library failed to load; the ordinary engine then serves the calling thread.
        if (!first) first = startEngine(options.engine);
        std::atomic<size_t> next{0};
        std::atomic<int> worst{exitOk};
        // The body of one worker. A null runner tells it to make its own engine; a failure to do
        // so ends this worker before it claims a job, leaving the list to the others.
        const auto work = [&](std::unique_ptr<host::Runner> runner) {
            std::unique_ptr<host::Runner> second;
            try {
                if (!runner) runner = startJobEngine(options.engine, native);
                second = secondEngine();
            } catch (const std::exception& e) {
                messages.error("", e.what());
                worst = exitFailure;
                return;
            }
            // The atomic increment gives each index to one worker only. With 3 files and 2
            // workers, 0, 1 and 2 are handed out, and the draws of 3 and 4 end the two loops.
            for (size_t i; (i = next++) < jobs.size();) {
                const int result = renderer.run(jobs[i], *runner, second.get(), false);
                int seen = worst.load();
                // Raises worst to the larger code without a lock. A failed exchange reloads seen:
                // if result is 2 and another worker has just stored 1, seen becomes 1 and the loop
                // tries again; had it stored 2, the loop would stop. This relies on larger codes
                // being the ones that should win.
                while (result > seen && !worst.compare_exchange_weak(seen, result)) {
                }
            }
        };
        std::vector<std::thread> threads;
        // Counts from 1 because the calling thread is the first worker and takes the engine
        // already made.
        for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work, nullptr);
        work(std::move(first));
        // The workers use jobs, renderer, next and worst by reference, so they must be joined
        // before these go out of scope and before the final code is read.
        for (auto& t : threads) t.join();
        return worst.load();
    } catch (const host::UnknownContainer& e) {
        messages.error("", e.what());
        return exitUsage;
    } catch (const host::AutomationError& e) {
        // This handler and the next fall through to the failure code at the end; only an unknown
        // container returns the usage code.
        messages.error("", std::string("malformed automation file: ") + e.what());
    } catch (const std::exception& e) {
        messages.error("", e.what());
    }
    return exitFailure;
}

}  // namespace kestrovaine::tools
