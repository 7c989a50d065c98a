// What the page must reproduce bit for bit, from the desktop library: the demo riff, and a signal
// run through the module in blocks of 128 frames, one Process call per render quantum as the
// AudioWorklet makes them. Raw little-endian float32, one channel.
//
//   web_reference riff OUTPUT
//   web_reference process GAIN MASTER BASS MIDDLE TREBLE INPUT OUTPUT [BLOCK GAIN MASTER ...]
//   web_reference decode AUDIO_FILE OUTPUT
// With the last six, the knobs change to the second set from 128-frame block BLOCK on. decode
// writes the file's samples as libsndfile gives them to the command, channels interleaved, and
// prints its rate and channel count.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/audio/audio_file.h"
#include "host/design_rate.h"
#include "host/knob_table/knob_table.h"
#include "host/render/riff.h"
#include "host/runners/shared_library_runner.h"

namespace {

using namespace kestrovaine::host;

constexpr size_t quantumFrames = 128;

std::vector<float> readSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() % sizeof(float)) throw std::runtime_error(path + " is not whole float32s");
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(samples.data()));
    return samples;
}

void writeSamples(const std::string& path, const std::vector<float>& samples) {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size() * sizeof(float)));
        if (!out.flush()) throw std::runtime_error("cannot write " + partial);
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + partial + " to " + path);
}

float knobValue(std::string_view text) {
    float v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (error != std::errc{} || end != text.data() + text.size() || !(v >= 0 && v <= 100))
        throw std::runtime_error("not a knob position from 0 to 100: " + std::string(text));
    return v;
}

KnobParams knobsAt(const std::vector<std::string>& args, size_t first) {
    KnobParams knobs{};
    for (size_t i = 0; i < knobCount; ++i) knobs.*knobTable[i].field = knobValue(args[first + i]);
    return knobs;
}

struct Change {
    size_t block = SIZE_MAX;
    KnobParams knobs{};
};

std::vector<float> process(const std::vector<float>& input, const KnobParams& initial,
                           const Change& change) {
    auto runner = makeSharedLibraryRunner(KESTROVAINE_LIBRARY);
    runner->init(initial);
    std::vector<float> output(input.size());
    std::vector<float> frames(2 * quantumFrames);
    for (size_t start = 0; start < input.size(); start += quantumFrames) {
        // The last quantum is padded with silence, as the browser's is past the end of a source.
        for (size_t i = 0; i < quantumFrames; ++i) {
            const float x = start + i < input.size() ? input[start + i] : 0.0f;
            frames[2 * i] = x;
            frames[2 * i + 1] = x;
        }
        runner->process(frames, start / quantumFrames >= change.block ? change.knobs : initial);
        for (size_t i = 0; i < quantumFrames && start + i < input.size(); ++i)
            output[start + i] = frames[2 * i];
    }
    return output;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 2 && args[0] == "riff") {
            writeSamples(args[1], demoRiff(designRate));
        } else if ((args.size() == 8 || args.size() == 14) && args[0] == "process") {
            Change change;
            if (args.size() == 14) {
                change.block = std::stoul(args[8]);
                change.knobs = knobsAt(args, 9);
            }
            writeSamples(args[7], process(readSamples(args[6]), knobsAt(args, 1), change));
        } else if (args.size() == 3 && args[0] == "decode") {
            const Audio audio = readAudioFile(args[1]);
            writeSamples(args[2], audio.samples);
            std::cout << audio.rate << ' ' << audio.channels << '\n';
        } else {
            std::cerr << "usage: web_reference riff OUTPUT\n"
                         "       web_reference process GAIN MASTER BASS MIDDLE TREBLE INPUT OUTPUT "
                         "[BLOCK GAIN MASTER BASS MIDDLE TREBLE]\n"
                         "       web_reference decode AUDIO_FILE OUTPUT\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "web_reference: " << e.what() << '\n';
        return 1;
    }
}
