#include "tools/render_command.h"

#include <cmath>
#include <exception>
#include <filesystem>

#include "host/demo/riff.h"

namespace kestrovaine::tools {
namespace {

namespace fs = std::filesystem;

// Files shorter than this finish before a bar would be any use.
constexpr double progressMinimumSeconds = 5.0;

class ProgressBar {
  public:
    explicit ProgressBar(std::ostream& err) : err_(err) {}
    ~ProgressBar() {
        if (shown_ >= 0) err_ << '\n';
    }
    void operator()(uint64_t done, uint64_t total) {
        const int percent = total ? static_cast<int>(100 * done / total) : 100;
        if (percent == shown_) return;
        shown_ = percent;
        constexpr int width = 40;
        const int filled = percent * width / 100;
        err_ << "\rrendering [" << std::string(filled, '#') << std::string(width - filled, '.')
             << "] " << percent << "%" << std::flush;
    }

  private:
    std::ostream& err_;
    int shown_ = -1;
};

}  // namespace

std::unique_ptr<host::Runner> startEngine(const EngineChoice& choice) {
    return host::makeRunner(host::parseEngine(choice.name), {choice.imagePath});
}

int runRender(const RenderOptions& options, const Console& console) {
    try {
        const fs::path output = options.output;
        if (!options.input.empty() && sameFile(options.input, output)) {
            console.err << "kestrovaine: the output '" << options.output
                        << "' is the input file; choose another output path\n";
            return exitFailure;
        }
        if (fs::is_directory(output)) {
            console.err << "kestrovaine: the output '" << options.output << "' is a folder\n";
            return exitFailure;
        }
        const host::SampleFormat format = host::parseSampleFormat(options.format);

        host::RenderRequest request;
        request.settings.knobs = options.knobs;
        request.settings.blockFrames = options.blockFrames;
        request.settings.designRate = options.designRate;
        request.settings.flushDenormals = options.flushDenormals;
        request.downmix = options.downmix;
        request.outputChannels = options.channels;
        if (!options.automation.empty()) {
            request.settings.automation = host::readAutomationFile(options.automation);
        }

        host::Audio input;
        if (options.input.empty()) {
            input.rate = static_cast<int>(std::lround(options.designRate));
            input.channels = 1;
            input.samples = host::demoRiff(options.designRate);
            if (!options.quiet) console.err << "no input file: rendering the built-in demo riff\n";
        } else {
            input = host::readAudioFile(options.input);
        }
        auto runner = startEngine(options.engine);

        const double seconds = static_cast<double>(input.frames()) / input.rate;
        const bool showProgress =
            console.errIsTerminal && !options.quiet && seconds > progressMinimumSeconds;
        host::Audio rendered;
        {
            ProgressBar bar(console.err);
            host::Progress progress;
            if (showProgress) progress = [&bar](uint64_t d, uint64_t t) { bar(d, t); };
            rendered = host::renderAudio(
                *runner, input, request,
                [&](const std::string& text) {
                    if (!options.quiet) console.err << "kestrovaine: " << text << '\n';
                },
                progress);
        }
        host::writeAudioFile(output, rendered, format);
        return exitOk;
    } catch (const host::AutomationError& e) {
        console.err << "kestrovaine: malformed automation file: " << e.what() << '\n';
    } catch (const std::exception& e) {
        console.err << "kestrovaine: " << e.what() << '\n';
    }
    return exitFailure;
}

}  // namespace kestrovaine::tools
