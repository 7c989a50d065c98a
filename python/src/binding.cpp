// The extension behind the kestrovaine package: Amp objects over private copies of the module,
// with the command's render pipeline, rate conversion, automation and audio files.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/audio/audio_file.h"
#include "host/knob_table/knob_table.h"
#include "host/render/automation.h"
#include "host/render/render.h"
#include "host/runners/denormals.h"
#include "host/runners/runner_kind.h"
#include "host/runners/shared_library_runner.h"
#include "tools/console.h"

namespace py = pybind11;
namespace fs = std::filesystem;
namespace host = kestrovaine::host;

namespace {

// Sets the Python error and throws the exception that pybind11 hands on as that error. It needs
// the GIL, so code that runs with the GIL released stores its message and calls this afterwards.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Asks the dynamic linker which shared object holds this very function, and takes that file's
// folder. The path is empty if the lookup fails.
fs::path packageFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&packageFolder), &info) == 0 || !info.dli_fname) return {};
    return fs::path(info.dli_fname).parent_path();
}

std::string moduleLibrary() {
    const fs::path library = packageFolder() / "libkestrovaine.so";
    std::error_code error;
    // The error_code form does not throw; a file that cannot be examined counts as missing and
    // gets the same message.
    if (!fs::exists(library, error)) {
        raise(PyExc_OSError, "no module library at " + library.string() +
                                 ": the package is incomplete, install it again");
    }
    return library.string();
}

// The image beside the package (a pip install), the one installed with the command, or this
// source tree's.
std::string defaultImage() {
    std::error_code error;
    const fs::path folder = packageFolder();
    for (const fs::path& candidate :
         {folder / "Algorithm.axf",
          (folder / KESTROVAINE_PYTHON_INSTALLED_IMAGE).lexically_normal()}) {
        if (fs::exists(candidate, error)) return candidate.string();
    }
    // The last choice is returned without testing whether it exists.
    return host::defaultImagePath;
}

std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// to_chars without a precision writes the fewest digits that read back as the same double,
// whatever the locale; 0.1 becomes 0.1. Such a text is at most some two dozen characters, so the
// buffer suffices and the error code is not looked at.
std::string shortest(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// An exact, case-sensitive match; null for an unknown name. The pointer is into host::knobTable.
const host::KnobInfo* findKnob(std::string_view name) {
    for (const auto& knob : host::knobTable) {
        if (knob.symbol == name) return &knob;
    }
    return nullptr;
}

std::string knobNames() {
    std::string names;
    for (const auto& knob : host::knobTable)
        names += (names.empty() ? "" : ", ") + std::string(knob.symbol);
    return names;
}

std::string rangeText(const host::KnobInfo& knob) {
    return number(knob.minimum) + "-" + number(knob.maximum);
}

float checkedKnob(const host::KnobInfo& knob, double value) {
    // Written as a negated test so that NaN, for which both comparisons are false, is refused too.
    // Both ends of the range are allowed.
    if (!(value >= knob.minimum && value <= knob.maximum)) {
        raise(PyExc_ValueError,
              std::string(knob.symbol) + ": " + number(value) + " is outside " + rangeText(knob));
    }
    return static_cast<float>(value);
}

// Collects the names it passes, so that a failed search has the full list for its message. The
// result refers to the table entry itself.
const host::Preset& findPreset(const std::string& name) {
    std::string names;
    for (const auto& preset : host::presetTable) {
        if (preset.symbol == name) return preset;
        names += (names.empty() ? "" : ", ") + std::string(preset.symbol);
    }
    raise(PyExc_ValueError, "preset: '" + name + "' is none of " + names);
}

// Automation as a list of (time_s, {knob: value}) goes through the command's own parser, written
// out as its CSV with every value kept to the last bit.
std::vector<host::KnobChange> automationFromList(const py::list& entries) {
    // The CSV's knob columns: every knob named in any entry, once, in order of first appearance.
    // They must be complete before the header is written, hence the separate pass that fills rows.
    std::vector<std::string> names;
    std::vector<std::pair<double, py::dict>> rows;
    for (size_t i = 0; i < entries.size(); ++i) {
        const py::handle entry = entries[i];
        const std::string where = "automation[" + std::to_string(i) + "]";
        // The order of the tests counts: length and item access are asked only of something known
        // to be a sequence. Strings are sequences to Python as well and are turned away by name.
        if (!py::isinstance<py::sequence>(entry) || py::isinstance<py::str>(entry) ||
            py::len(entry) != 2 || !py::isinstance<py::dict>(entry[py::int_(1)])) {
            raise(PyExc_ValueError, where + ": expected (time_s, {knob: value})");
        }
        double time = 0;
        try {
            time = entry[py::int_(0)].cast<double>();
        } catch (const py::cast_error&) {
            raise(PyExc_ValueError, where + ": the time is not a number");
        }
        const py::dict knobs = entry[py::int_(1)].cast<py::dict>();
        for (const auto [key, value] : knobs) {
            if (!py::isinstance<py::str>(key))
                raise(PyExc_ValueError, where + ": knob names are strings");
            const std::string name = key.cast<std::string>();
            if (!findKnob(name)) {
                raise(PyExc_ValueError,
                      where + ": unknown knob '" + name + "' (the knobs: " + knobNames() + ")");
            }
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        rows.emplace_back(time, knobs);
    }
    std::ostringstream csv;
    csv << "time_s";
    for (const auto& name : names) csv << ',' << name;
    csv << '\n';
    for (const auto& [time, knobs] : rows) {
        csv << shortest(time);
        for (const auto& name : names) {
            csv << ',';
            // The comma is already written, so a knob this entry does not name leaves an empty
            // cell and the later columns keep their places.
            if (!knobs.contains(name)) continue;
            try {
                csv << shortest(knobs[py::str(name)].cast<double>());
            } catch (const py::cast_error&) {
                // Leaves the refusal to the parser, so that a bad value is reported in the same
                // way as one in a file.
                csv << "not-a-number";
            }
        }
        csv << '\n';
    }
    std::istringstream text(csv.str());
    try {
        return host::parseAutomation(text, "automation");
    } catch (const host::AutomationError& e) {
        // Line 1 is the header; entry i is line i + 2.
        std::string what = e.what();
        const std::string prefix = "automation:" + std::to_string(e.line()) + ": ";
        if (what.rfind(prefix, 0) == 0) what = what.substr(prefix.size());
        raise(PyExc_ValueError,
              e.line() >= 2 ? "automation[" + std::to_string(e.line() - 2) + "]: " + what : what);
    }
}

// None gives no changes, a string or path object is read as a CSV file, and a list or tuple goes
// through automationFromList; anything else is a ValueError that names its type.
std::vector<host::KnobChange> automationFrom(const py::object& automation) {
    if (automation.is_none()) return {};
    if (py::isinstance<py::str>(automation) || py::hasattr(automation, "__fspath__")) {
        // os.fspath returns strings as they are and asks path objects for theirs, so both kinds
        // take one route.
        const std::string path =
            py::module_::import("os").attr("fspath")(automation).cast<std::string>();
        std::error_code error;
        if (!fs::is_regular_file(path, error)) {
            raise(PyExc_FileNotFoundError, "automation file '" + path + "' does not exist");
        }
        try {
            // What the file says and whether it can be read are told apart: malformed content
            // becomes a ValueError, any other failure an OSError.
            return host::readAutomationFile(path);
        } catch (const host::AutomationError& e) {
            raise(PyExc_ValueError, std::string("malformed automation file: ") + e.what());
        } catch (const std::exception& e) {
            raise(PyExc_OSError, e.what());
        }
    }
    if (py::isinstance<py::list>(automation) || py::isinstance<py::tuple>(automation)) {
        return automationFromList(py::list(automation));
    }
    raise(PyExc_ValueError,
          "automation: a list of (time_s, {knob: value}) or the path of a CSV file, not " +
              py::str(py::type::of(automation).attr("__name__")).cast<std::string>());
}

// Which input channel feeds the module. With downmix set, channel has no meaning and channelsFrom
// leaves it at 0, so two choices can be compared field by field.
struct Channels {
    bool downmix = false;
    int channel = 0;
};

// Returns the message, or an empty string when the channel exists, instead of raising, because
// renderFile asks while the GIL is released. With two channels, 0 and 1 pass and 2 is refused.
std::string channelError(int chosen, int available) {
    if (chosen >= 0 && chosen < available) return {};
    return "channel: the input has " + std::to_string(available) +
           (available == 1 ? " channel" : " channels") + ": there is no channel " +
           std::to_string(chosen) + " (they count from 0)";
}

// Resolves the two arguments against the channels the input really has. With neither given it
// takes channel 0.
Channels channelsFrom(const std::optional<int>& channel, bool downmix, int available) {
    if (channel && downmix) raise(PyExc_ValueError, "channel and downmix exclude each other");
    if (downmix) return {true, 0};
    const int chosen = channel.value_or(0);
    if (const std::string error = channelError(chosen, available); !error.empty()) {
        raise(PyExc_ValueError, error);
    }
    return {false, chosen};
}

constexpr size_t pushFrames = 4096;

// Hands the module the Amp's knobs as they are at each Process call, for a stream whose pipeline
// outlives the calls that set them.
class LiveKnobs : public host::Runner {
  public:
    // Keeps references only, so the runner and the knobs must outlive this object; both are
    // members of the Amp that owns the stream.
    LiveKnobs(host::Runner& inner, const KnobParams& knobs) : inner_(inner), knobs_(knobs) {}
    host::ModuleInfo info() const override { return inner_.info(); }
    // Init gets the knobs it is handed; only process puts the live ones in their place.
    void init(const KnobParams& knobs) override { inner_.init(knobs); }
    void process(std::span<float> frames, const KnobParams&, const host::RunFlagSchedule& flag,
                 uint32_t unused) override {
        // The pipeline passes the knobs its request was made with. They are dropped for the Amp's
        // current ones, which is how an attribute set between two stream=True calls reaches a
        // pipeline that is already open.
        inner_.process(frames, knobs_, flag, unused);
    }
    std::optional<uint32_t> lastFlagReads() const override { return inner_.lastFlagReads(); }

  private:
    host::Runner& inner_;
    const KnobParams& knobs_;
};

// A stream=True stream between calls. live is declared before pipeline because the pipeline runs
// on it: members are destroyed in reverse order, so the pipeline goes first. rate, channels and
// chosen record the first call, and later calls must match them.
struct Stream {
    std::unique_ptr<LiveKnobs> live;
    std::unique_ptr<host::RenderPipeline> pipeline;
    int rate = 0;
    int channels = 0;
    Channels chosen;
    // Output the pipeline has delivered and no call has returned yet. The pipeline's callback
    // appends here; process and flush swap it out.
    std::vector<float> ready;
};

// Copies into a new numpy array. It creates a Python object, so it must run with the GIL held.
py::array_t<float> arrayOf(const std::vector<float>& samples) {
    py::array_t<float> out(static_cast<py::ssize_t>(samples.size()));
    std::memcpy(out.mutable_data(), samples.data(), samples.size() * sizeof(float));
    return out;
}

// One module instance and the state that links its calls. process has two modes: a whole call
// builds a pipeline, finishes it and returns as many frames as came in, while stream=True keeps a
// pipeline in stream_ until flush. Both run on runner_, whose state carries over, and fresh_ tells
// whether the next one begins with Init. Methods that run the module check their Python arguments
// first, then release the GIL and take mutex_, and raise only once the GIL is back.
class Amp {
  public:
    Amp(const std::array<std::optional<double>, host::knobCount>& knobs,
        const std::optional<std::string>& preset, const std::string& engine,
        const std::optional<fs::path>& image, uint32_t block, bool flushDenormals)
        : block_(block), flushDenormals_(flushDenormals) {
        // The preset or the defaults fill every knob first, so the loop below overrides only those
        // that were given: preset="crunch" with gain=60 keeps the preset's other values.
        knobs_ = preset ? findPreset(*preset).knobs : host::defaultKnobs();
        for (size_t k = 0; k < host::knobCount; ++k) {
            if (knobs[k])
                knobs_.*host::knobTable[k].field = checkedKnob(host::knobTable[k], *knobs[k]);
        }
        if (flushDenormals && !host::FlushDenormals::supported()) {
            raise(PyExc_ValueError, "flush_denormals is supported on x86-64 machines only");
        }
        host::RunnerKind which{};
        try {
            which = host::parseRunnerKind(engine);
        } catch (const std::invalid_argument&) {
            raise(PyExc_ValueError, "engine: '" + engine + "' is neither 'native' nor 'image'");
        }
        // An image given for the native engine is refused rather than silently ignored.
        if (image && which != host::RunnerKind::image) {
            raise(PyExc_ValueError, "image is for engine='image'");
        }
        // Stores the kind's own name rather than the caller's text; the engine property and the
        // repr show this one.
        engine_ = std::string(host::runnerKindName(which));
        try {
            if (which == host::RunnerKind::native) {
                runner_ = host::makeSharedLibraryRunner(moduleLibrary());
            } else {
                // image_ is set on this branch alone, so the image property stays empty for the
                // native engine.
                image_ = image ? image->string() : defaultImage();
                runner_ = host::makeRunner(which, {image_});
            }
        } catch (const std::runtime_error& e) {
            raise(PyExc_OSError, e.what());
        }
        // Init runs here with the starting knobs, but fresh_ stays true: the first call asks for
        // Init again and so picks up attributes set in the meantime.
        runner_->init(knobs_);
    }

    float knob(size_t k) const { return knobs_.*host::knobTable[k].field; }
    // The check raises before the assignment, so a refused value leaves the knob as it was.
    // Nothing is sent to the module here; it sees the value in a later call.
    void setKnob(size_t k, double value) {
        knobs_.*host::knobTable[k].field = checkedKnob(host::knobTable[k], value);
    }
    py::dict knobDict() const {
        py::dict knobs;
        for (size_t k = 0; k < host::knobCount; ++k)
            knobs[py::str(std::string(host::knobTable[k].symbol))] = knob(k);
        return knobs;
    }

    void reset() {
        // The GIL is released before waiting for the mutex, so other Python threads go on while a
        // long call holds it. The scope ends in reverse: the mutex is freed first, and the GIL is
        // taken back without holding it.
        py::gil_scoped_release released;
        const std::lock_guard lock(mutex_);
        // An open stream is dropped without being finished, so frames it still holds are lost;
        // flush is the call that returns them. It goes before Init because its pipeline runs on
        // the same runner.
        stream_.reset();
        runner_->init(knobs_);
        fresh_ = true;
    }

    // Finishing the pipeline pushes its remaining frames into ready, which is taken before the
    // stream is destroyed. fresh_ is left alone, so the next call goes on from the module's
    // present state; reset is what starts anew.
    py::array_t<float> flush() {
        std::vector<float> rest;
        {
            py::gil_scoped_release released;
            const std::lock_guard lock(mutex_);
            if (stream_) {
                stream_->pipeline->finish();
                rest.swap(stream_->ready);
                stream_.reset();
            }
        }
        // Built outside the block above because a numpy array needs the GIL.
        return arrayOf(rest);
    }

    // Checks every argument while it holds the GIL, then runs either the open stream or a pipeline
    // of its own under the lock. Streaming returns what is ready, which may be fewer frames than
    // came in; a whole call returns exactly x's frame count.
    py::array_t<float> process(const py::array& x, long sampleRate, const py::object& automation,
                               bool ramp, const std::optional<int>& channel, bool downmix,
                               bool stream) {
        const py::dtype dtype = x.dtype();
        // The conversion further down would accept integers and cast them without scaling, so
        // 16-bit samples would arrive as values in the thousands. They are refused here instead.
        if (dtype.kind() != 'f' || (dtype.itemsize() != 4 && dtype.itemsize() != 8)) {
            raise(PyExc_ValueError,
                  "x: expected float32 or float64 samples, not " +
                      py::str(static_cast<py::handle>(dtype)).cast<std::string>());
        }
        if (x.ndim() != 1 && x.ndim() != 2) {
            raise(PyExc_ValueError, "x: expected shape (n,) or (n, channels), not " +
                                        py::str(py::tuple(py::cast(std::vector<py::ssize_t>(
                                                    x.shape(), x.shape() + x.ndim()))))
                                            .cast<std::string>());
        }
        const int channels = x.ndim() == 2 ? static_cast<int>(x.shape(1)) : 1;
        // An array of shape (n, 0) would leave no channel to choose or average. The check has to
        // come before channelsFrom, whose message speaks of channels that exist.
        if (x.ndim() == 2 && x.shape(1) < 1)
            raise(PyExc_ValueError, "x: no channels in shape (n, 0)");
        if (sampleRate < host::minimumRate || sampleRate > host::maximumRate) {
            raise(PyExc_ValueError, "sample_rate: " + std::to_string(sampleRate) + " is outside " +
                                        std::to_string(host::minimumRate) + "-" +
                                        std::to_string(host::maximumRate));
        }
        const Channels chosen = channelsFrom(channel, downmix, channels);
        host::RenderRequest request = requestFor(automationFrom(automation), ramp, chosen);
        // The module's output is returned as mono whatever the number of input channels, so one
        // output sample stands for one frame.
        request.outputChannels = 1;
        const int rate = static_cast<int>(sampleRate);
        // An open stream's pipeline keeps the request of its first call, so automation given to a
        // later call would have no effect.
        if (stream && !automation.is_none()) {
            raise(PyExc_ValueError,
                  "automation is for whole calls: with stream=True set the knob "
                  "attributes between calls");
        }
        // Warns only where an earlier call has already run: after construction or reset there is
        // no piece before this one to join. At the default design rate it does not apply.
        if (!stream && rate != host::defaultDesignRate && !fresh_) {
            const std::string text = "each call at " + std::to_string(rate) +
                                     " Hz is converted on its own, with edges at its ends: for "
                                     "one stream in pieces pass stream=True";
            // A nonzero result means that the caller's warning filter turned the warning into an
            // exception, which is already set and only has to be passed on.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) {
                throw py::error_already_set();
            }
        }

        // Gives interleaved, contiguous float32, copying x only if it is not laid out that way.
        // The variable must live to the end of the call, since the code below reads its memory
        // through plain pointers.
        const auto samples =
            py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(x);
        // The first dimension counts frames in both accepted shapes.
        const size_t frames = static_cast<size_t>(x.shape(0));
        // The stream's state is read only under the lock, so a refusal is said after it.
        std::string refused;
        if (stream) {
            std::vector<float> ready;
            {
                py::gil_scoped_release released;
                const std::lock_guard lock(mutex_);
                // The open pipeline was built for one rate, channel count and channel choice, so a
                // call that differs in any of them is refused and the stream stays open,
                // unchanged.
                if (stream_ && (stream_->rate != rate || stream_->channels != channels ||
                                stream_->chosen.downmix != chosen.downmix ||
                                stream_->chosen.channel != chosen.channel)) {
                    refused = "the open stream is at " + std::to_string(stream_->rate) +
                              " Hz from " + std::to_string(stream_->channels) +
                              (stream_->channels == 1 ? " channel" : " channels") +
                              ", as chosen at its first call: flush() it first";
                } else {
                    // Only the first call's request is used. Later calls build one too, but their
                    // knob values arrive through LiveKnobs.
                    if (!stream_) openStream(request, rate, channels, chosen);
                    pushInPieces(*stream_->pipeline, samples.data(), frames, channels);
                    // Takes all finished output and leaves the stream an empty vector to go on
                    // with.
                    ready.swap(stream_->ready);
                }
            }
            // The GIL is held again from here on, which raising and building the array both need.
            if (!refused.empty()) raise(PyExc_ValueError, refused);
            return arrayOf(ready);
        }
        py::array_t<float> out(static_cast<py::ssize_t>(frames));
        const float* in = samples.data();
        // The array is allocated and its address taken while the GIL is held; the work below then
        // touches plain memory only.
        float* result = out.mutable_data();
        {
            py::gil_scoped_release released;
            const std::lock_guard lock(mutex_);
            // A whole call would run its frames through the module in the middle of the open
            // stream, so it is refused until flush or reset has ended that stream.
            if (stream_) {
                refused = "a stream at " + std::to_string(stream_->rate) +
                          " Hz is open: go on with stream=True, or end it with flush()";
            } else {
                // False after the first call, so the module keeps its state and successive calls
                // at the design rate continue one another.
                request.settings.initModule = fresh_;
                size_t written = 0;
                host::RenderPipeline pipeline(
                    *runner_, request, rate, channels, [&](std::span<const float> mono) {
                        // Caps the copy at the space left: if 100 frames fit and the pipeline
                        // delivers 128, 100 are copied and the rest is dropped. Nothing is written
                        // past the end of out.
                        const size_t count = std::min(mono.size(), frames - written);
                        std::memcpy(result + written, mono.data(), count * sizeof(float));
                        written += count;
                    });
                pushInPieces(pipeline, in, frames, channels);
                pipeline.finish();
                // Reached only when the run has succeeded; after an exception the flag keeps its
                // earlier value.
                fresh_ = false;
            }
        }
        if (!refused.empty()) raise(PyExc_ValueError, refused);
        return out;
    }

    // Arguments that need no file are checked first. The rendering then runs without the GIL,
    // where a Python error cannot be raised: every exception is caught, noted as a text and a
    // type, and raised after the block.
    py::dict renderFile(const fs::path& inputPath, const fs::path& outputPath,
                        const py::object& automation, bool ramp, const std::optional<int>& channel,
                        bool downmix, int outputChannels, const std::optional<std::string>& format,
                        const std::optional<std::string>& container, double inputGain,
                        double outputGain, const std::optional<long>& outputRate,
                        const std::optional<double>& quality, bool force, bool noOverwrite) {
        if (force && noOverwrite) {
            raise(PyExc_ValueError, "force and no_overwrite exclude each other");
        }
        if (outputChannels != 1 && outputChannels != 2) {
            raise(PyExc_ValueError,
                  "channels: " + std::to_string(outputChannels) + " is not 1 or 2");
        }
        for (const auto& [name, db] :
             {std::pair{"input_gain", inputGain}, {"output_gain", outputGain}}) {
            // The negated form refuses NaN as well; -96 and 48 themselves are allowed.
            if (!(db >= -96 && db <= 48))
                raise(PyExc_ValueError,
                      std::string(name) + ": " + number(db) + " is outside -96-48");
        }
        std::optional<host::SampleFormat> sample;
        if (format) {
            try {
                sample = host::parseSampleFormat(*format);
            } catch (const std::invalid_argument& e) {
                raise(PyExc_ValueError, std::string("format: ") + e.what());
            }
        }
        if (outputRate && (*outputRate < host::minimumRate || *outputRate > host::maximumRate)) {
            raise(PyExc_ValueError, "output_rate: " + std::to_string(*outputRate) + " is outside " +
                                        std::to_string(host::minimumRate) + "-" +
                                        std::to_string(host::maximumRate));
        }
        if (quality && !(*quality >= 0 && *quality <= 10)) {
            raise(PyExc_ValueError, "quality: " + number(*quality) + " is outside 0-10");
        }
        // The channel is only a placeholder: how many the file has is known once it is open, and
        // the real choice is checked there.
        host::RenderRequest request = requestFor(automationFrom(automation), ramp, {downmix, 0});
        request.outputChannels = outputChannels;
        // 0 stands for the input's own rate, which is filled in when the reader is open.
        request.outputRate = static_cast<int>(outputRate.value_or(0));
        request.inputGainDb = inputGain;
        request.outputGainDb = outputGain;
        const std::string containerName = container.value_or("");
        const std::string input = inputPath.string(), output = outputPath.string();

        std::vector<std::string> notices;
        uint64_t frames = 0;
        host::LevelReport level;
        std::string described;
        std::optional<std::string> failure;
        // The type for failures that do not choose another; bad arguments found while rendering
        // change it to ValueError.
        PyObject* failureType = PyExc_OSError;
        {
            py::gil_scoped_release released;
            const std::lock_guard lock(mutex_);
            // Done before anything can fail, so even an unsuccessful render ends an open stream
            // and makes the next process call start with Init.
            stream_.reset();
            fresh_ = true;
            try {
                // Compared before the writer exists, so that nothing is opened for writing over
                // the input. An input of "-" is exempt from the comparison.
                if (input != "-" && kestrovaine::tools::sameFile(input, output)) {
                    throw std::invalid_argument("the output '" + output +
                                                "' is the input file; choose another output path");
                }
                host::AudioReader reader(input);
                notices.insert(notices.end(), reader.notices().begin(), reader.notices().end());
                const int rate = request.outputRate > 0 ? request.outputRate : reader.rate();
                if (!downmix) {
                    request.inputChannel = channel.value_or(0);
                    const std::string error = channelError(request.inputChannel, reader.channels());
                    // Thrown rather than raised because the GIL is released; the handler below
                    // turns it into a ValueError.
                    if (!error.empty()) throw std::invalid_argument(error);
                }
                const host::OutputFormat chosen =
                    host::chooseOutputFormat(output, containerName, sample, rate, outputChannels);
                host::WriterOptions options;
                // The claimed length is scaled to the output's rate: 44100 frames at 44100 Hz are
                // announced as 48000 at 48000 Hz. An input that claims no length leaves the option
                // unset.
                if (const auto claimed = reader.claimedFrames()) {
                    options.expectedFrames = static_cast<uint64_t>(
                        std::llround(static_cast<double>(*claimed) * rate / reader.rate()));
                }
                options.quality = quality;
                options.output.force = force;
                options.output.noOverwrite = noOverwrite;
                host::AudioWriter writer(output, chosen, rate, outputChannels, options);
                const host::RenderReport rendered =
                    host::renderStream(*runner_, reader, writer, request,
                                       [&](const std::string& text) { notices.push_back(text); });
                if (!downmix) {
                    // Tells the caller when the chosen channel turned out silent. It needs the
                    // peaks of the whole input, so it can only follow the render.
                    if (auto silent = host::silentChannelNotice(rendered.channelPeaks,
                                                                request.inputChannel)) {
                        notices.push_back(*silent);
                    }
                }
                // The level and format are read after this, when the writer has taken everything.
                // An exception earlier on skips it, so an incomplete render is not finished as if
                // it were whole.
                writer.finish();
                frames = rendered.frames;
                level = writer.level();
                described = writer.format().describe();
                if (rendered.endedEarly) {
                    // The shortened output has been finished by now and stays in place; the call
                    // still raises, so that the caller does not take it for the whole input.
                    failure = "'" + reader.name() + "' ends early: " + *rendered.endedEarly +
                              "; rendered the " + std::to_string(rendered.frames) +
                              " frames it holds";
                }
            } catch (const host::UnknownContainer& e) {
                // An unknown container is the caller's mistake, so it gets ValueError, unlike the
                // other audio file errors, which keep OSError.
                failure = e.what();
                failureType = PyExc_ValueError;
            } catch (const host::AudioFileError& e) {
                failure = e.what();
            } catch (const std::invalid_argument& e) {
                failure = e.what();
                failureType = PyExc_ValueError;
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        // The GIL is back and the lock is free, so the stored failure can become a Python
        // exception.
        if (failure) raise(failureType, *failure);
        py::dict report;
        report["frames"] = frames;
        report["peak"] = level.peak;
        report["clipped"] = level.overFullScale;
        report["samples"] = level.samples;
        report["format"] = described;
        report["notices"] = notices;
        return report;
    }

    const std::string& engine() const { return engine_; }
    const std::string& image() const { return image_; }
    uint32_t block() const { return block_; }
    bool flushDenormals() const { return flushDenormals_; }

  private:
    // In pieces, as a file is read, so that the pipeline's buffers stay small and warm instead of
    // growing to the whole input in fresh pages.
    static void pushInPieces(host::RenderPipeline& pipeline, const float* in, size_t frames,
                             int channels) {
        // 10000 frames go in as 4096, 4096 and 1808; an empty input pushes nothing. The last piece
        // is the only one that may be shorter.
        for (size_t first = 0; first < frames; first += pushFrames) {
            const size_t count = std::min(pushFrames, frames - first);
            // Samples are interleaved, so both offset and length are multiplied by the channels:
            // with two of them frame 4096 starts at sample 8192.
            pipeline.push({in + first * channels, count * static_cast<size_t>(channels)});
        }
    }

    // Called with mutex_ held and no stream open. The request is taken by value because the Init
    // flag is set in it here.
    void openStream(host::RenderRequest request, int rate, int channels, const Channels& chosen) {
        auto open = std::make_unique<Stream>();
        open->rate = rate;
        open->channels = channels;
        open->chosen = chosen;
        open->live = std::make_unique<LiveKnobs>(*runner_, knobs_);
        request.settings.initModule = fresh_;
        // The callback keeps the plain address: the Stream stays where it is on the heap when its
        // unique_ptr moves into stream_ below, while a reference to the local variable would
        // dangle after the return.
        Stream* target = open.get();
        open->pipeline = std::make_unique<host::RenderPipeline>(
            *open->live, request, rate, channels, [target](std::span<const float> mono) {
                target->ready.insert(target->ready.end(), mono.begin(), mono.end());
            });
        // Stored only when the pipeline is complete, so if building it throws, stream_ stays empty
        // and fresh_ keeps its value.
        stream_ = std::move(open);
        fresh_ = false;
    }

    // Copies the Amp's knobs and options into a request. A whole call therefore keeps these knob
    // values to its end, whereas a stream replaces them through LiveKnobs. Callers still have to
    // set the output channels and, where it matters, the Init flag.
    host::RenderRequest requestFor(std::vector<host::KnobChange> automation, bool ramp,
                                   const Channels& chosen) const {
        host::RenderRequest request;
        request.settings.knobs = knobs_;
        request.settings.blockFrames = block_;
        request.settings.automation = std::move(automation);
        request.settings.automationRamps = ramp;
        request.settings.flushDenormals = flushDenormals_;
        request.downmix = chosen.downmix;
        request.inputChannel = chosen.channel;
        return request;
    }

    // Declared before stream_, as knobs_ is, because an open stream refers to both: destruction
    // runs in reverse order and so removes the stream first.
    std::unique_ptr<host::Runner> runner_;
    KnobParams knobs_{};
    uint32_t block_;
    bool flushDenormals_;
    std::string engine_;
    std::string image_;
    // Whether the next call starts with Init; read without the lock only for a warning.
    std::atomic<bool> fresh_ = true;
    // Null when no stream is open. It is read and changed only under mutex_.
    std::unique_ptr<Stream> stream_;
    // One call at a time into this Amp's module, whichever threads make them.
    std::mutex mutex_;
};

// Knob ranges, defaults, presets and the block limit come from the host's tables, so the help text
// follows them. The signature in its first line is typed out and has to be kept in step by hand.
std::string ampDoc() {
    std::ostringstream doc;
    doc << "Amp(gain=50, master=50, bass=50, middle=50, treble=50, *, preset=None, "
           "engine=\"native\", image=None, block=64, flush_denormals=False)\n\n"
           "Runs audio through the Kestrovaine distortion, with a private copy of the module of "
           "its own,\nso that many Amps run side by side in threads. process() streams: each call "
           "goes on from\nwhere the last one left off, until reset().\n\nKnobs (attributes too; a "
           "change takes effect at the next call, as on the pedal):\n";
    for (const auto& knob : host::knobTable) {
        std::string name(knob.symbol);
        // Pads short names to ten characters so that the ranges line up; a longer name would be
        // cut off.
        name.resize(10, ' ');
        doc << "  " << name << number(knob.minimum) << "-" << number(knob.maximum) << ", default "
            << number(knob.defaultValue) << ": " << knob.description << "\n";
    }
    std::string presets;
    for (const auto& preset : host::presetTable)
        presets += (presets.empty() ? "" : ", ") + std::string(preset.symbol);
    doc << "\nOptions:\n"
           "  preset           Start from a factory setting ("
        << presets
        << "); knobs given "
           "as well override it\n"
           "  engine           Which build of the module runs it: \"native\" (this machine's) or "
           "\"image\"\n"
           "                   (the pedal's ARM image on the emulated pedal); both give the same "
           "output\n"
           "  image            Module image for engine=\"image\" (default: the installed one, or "
           "this build's)\n"
           "  block            Frames per Process call, 1-"
        << host::maxBlockFrames
        << " (default 64)\n"
           "  flush_denormals  Flush denormals to zero during Process (the pedal does not)\n"
           "\nExamples:\n"
           "  amp = kestrovaine.Amp(gain=60, treble=65)\n"
           "  y = amp.process(x, sample_rate=44100)           # x: numpy float32/float64, (n,) or "
           "(n, channels)\n"
           "  amp.gain = 90; y2 = amp.process(x2)             # goes on from y\n"
           "  amp.process(x, automation=[(0.0, {\"gain\": 20}), (4.0, {\"gain\": 90})], "
           "ramp=True)\n"
           "  kestrovaine.Amp(preset=\"crunch\", engine=\"image\").render_file(\"di.wav\", "
           "\"out.flac\")\n";
    return doc.str();
}

}  // namespace

PYBIND11_MODULE(_kestrovaine, m) {
    m.doc() = "The extension behind the kestrovaine package.";
    m.attr("__version__") = KESTROVAINE_VERSION;
    m.attr("design_rate") = host::defaultDesignRate;
    m.attr("max_block") = host::maxBlockFrames;

    // Plain Python copies of the knob table, in its order, so that the package can list the knobs
    // without creating an Amp.
    py::list knobs;
    for (const auto& knob : host::knobTable) {
        py::dict info;
        info["name"] = std::string(knob.symbol);
        info["label"] = std::string(knob.label);
        info["default"] = knob.defaultValue;
        info["minimum"] = knob.minimum;
        info["maximum"] = knob.maximum;
        info["unit"] = std::string(knob.unit);
        info["description"] = std::string(knob.description);
        knobs.append(info);
    }
    m.attr("knob_table") = knobs;
    py::list presets;
    // Each preset becomes a tuple of symbol, label and a dict with a value for every knob.
    for (const auto& preset : host::presetTable) {
        py::dict values;
        for (const auto& knob : host::knobTable)
            values[py::str(std::string(knob.symbol))] = preset.knobs.*knob.field;
        presets.append(
            py::make_tuple(std::string(preset.symbol), std::string(preset.label), values));
    }
    m.attr("preset_table") = presets;

    py::class_<Amp> amp(m, "Amp", ampDoc().c_str());
    amp.def(py::init([](std::optional<double> gain, std::optional<double> master,
                        std::optional<double> bass, std::optional<double> middle,
                        std::optional<double> treble, const std::optional<std::string>& preset,
                        const std::string& engine, const std::optional<fs::path>& image, long block,
                        bool flushDenormals) {
                // block arrives as a long so that a negative or huge value can be refused here,
                // before the cast to uint32_t would wrap it: -1 would become 4294967295.
                if (block < 1 || block > static_cast<long>(host::maxBlockFrames)) {
                    raise(PyExc_ValueError, "block: " + std::to_string(block) + " is outside 1-" +
                                                std::to_string(host::maxBlockFrames));
                }
                // The constructor pairs these five values with host::knobTable by position, so
                // their order must be the table's; swapping two would set the wrong knobs without
                // any error.
                return std::make_unique<Amp>(
                    std::array<std::optional<double>, host::knobCount>{gain, master, bass, middle,
                                                                       treble},
                    preset, engine, image, static_cast<uint32_t>(block), flushDenormals);
            }),
            py::arg("gain") = py::none(), py::arg("master") = py::none(),
            py::arg("bass") = py::none(), py::arg("middle") = py::none(),
            py::arg("treble") = py::none(), py::kw_only(), py::arg("preset") = py::none(),
            py::arg("engine") = "native", py::arg("image") = py::none(), py::arg("block") = 64,
            py::arg("flush_denormals") = false);
    for (size_t k = 0; k < host::knobCount; ++k) {
        const auto& knob = host::knobTable[k];
        // One attribute for each table entry. The lambdas capture k by value because they are
        // called long after the loop has ended, and setting goes through setKnob and so through
        // its range check.
        amp.def_property(
            std::string(knob.symbol).c_str(), [k](const Amp& a) { return a.knob(k); },
            [k](Amp& a, double value) { a.setKnob(k, value); },
            (std::string(knob.label) + " knob, " + rangeText(knob) + ": " +
             std::string(knob.description))
                .c_str());
    }
    // These have no setter: engine, image, block and denormal handling are fixed when the Amp is
    // made, and the dict is a fresh copy, so changing it does not turn a knob.
    amp.def_property_readonly("knobs", &Amp::knobDict, "The five knobs, as a dict.")
        .def_property_readonly("engine", &Amp::engine, "\"native\" or \"image\".")
        .def_property_readonly("image", &Amp::image,
                               "The module image engine=\"image\" runs; empty for native.")
        .def_property_readonly("block", &Amp::block, "Frames per Process call.")
        .def_property_readonly("flush_denormals", &Amp::flushDenormals,
                               "Whether denormals are flushed to zero during Process.")
        .def(
            "reset", &Amp::reset,
            "Calls the module's Init again with the current knobs: the next process() starts a new "
            "stream.")
        .def("flush", &Amp::flush,
             "Ends a stream=True stream: returns the frames it still holds (none without one).")
        .def("process", &Amp::process, py::arg("x"), py::arg("sample_rate") = 48000,
             py::arg("automation") = py::none(), py::arg("ramp") = false,
             py::arg("channel") = py::none(), py::arg("downmix") = false, py::arg("stream") = false,
             R"(Runs x through the module and returns the output, float32 of shape (n,).

x: float32 or float64 samples, shape (n,) or (n, channels); channel (from 0, default the first)
chooses one, downmix=True averages them all, as the command's --input-channel and --downmix.
sample_rate: x's rate; other rates than 48000 Hz are converted to it and back as the command
does.
automation: knob changes during this call, as [(time_s, {"gain": 90}), ...] with times from the
start of x, or the path of the command's CSV; lines at time 0 give the starting knobs of a new
stream. ramp=True moves the knobs in straight lines between them. The attributes stay as they are.

Successive calls continue the same stream; the module is called in blocks of `block` frames from
the start of each call, so a knob change takes effect at the next call. At another rate than
48000 Hz each call is converted on its own, with the converter's edges at the call's ends; for
one stream handed over in pieces pass stream=True: each call then returns the frames that are
ready so far (fewer than it was given at first, as the converters and the block fill), and
flush() the rest, so that the pieces together are the render of the whole stream to the bit.)")
        .def(
            "render_file", &Amp::renderFile, py::arg("input"), py::arg("output"), py::kw_only(),
            py::arg("automation") = py::none(), py::arg("ramp") = false,
            py::arg("channel") = py::none(), py::arg("downmix") = false, py::arg("channels") = 2,
            py::arg("format") = py::none(), py::arg("container") = py::none(),
            py::arg("input_gain") = 0.0, py::arg("output_gain") = 0.0,
            py::arg("output_rate") = py::none(), py::arg("quality") = py::none(),
            py::arg("force") = false, py::arg("no_overwrite") = false,
            R"(Renders an audio file into another, as `kestrovaine render INPUT -o OUTPUT` does with
this Amp's knobs, engine and block; the Amp starts a new stream (Init).

The output's container comes from its extension or `container`; format is "float", "pcm16",
"pcm24" or "pcm32" (default: the container's own), quality a lossy codec's from 0 to 10, and
output_rate the output's sample rate (default: the input's). The output is written under a
temporary name beside it and renamed into place when complete: a failure leaves nothing behind
and the input is never overwritten. A write-protected output is replaced only with force=True;
no_overwrite=True never replaces an existing file. Returns a dict: frames, peak, clipped
(samples beyond full scale), samples, format, notices.)")
        .def("__repr__", [](const Amp& a) {
            // Shows the present knob values, rounded to six digits by number, and the engine;
            // preset, image and block are not part of it.
            std::string text = "Amp(";
            for (size_t k = 0; k < host::knobCount; ++k)
                text += std::string(host::knobTable[k].symbol) + "=" + number(a.knob(k)) + ", ";
            return text + "engine='" + a.engine() + "')";
        });
}
