/*
 * Makes test signals, drives a module runner over them, and measures, stores or compares what
 * comes back. The fixed-size render and renderInCalls only build lists of block lengths and knobs;
 * the render that takes lists does the processing, so its checks and its trimming of the last
 * block hold for them too. The conversion figures take another path, running converters directly
 * and asking an engine only for its latency and whether it resamples. The WAV functions and the
 * comparison work on the bits of the samples, so that a stored output can be checked exactly.
 */
#include "tests/support/plugin_support.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

#include "host/design_rate.h"
#include "host/runners/denormals.h"
#include "host/runners/shared_library_runner.h"
#include "plugin/engine.h"

namespace kestrovaine::test {

// Notes are summed in double precision and converted to float once, together with the noise. The
// rate must be at least 4, so that noteLength is not zero and the loop over the notes advances.
std::vector<float> guitarLike(size_t frames, double rate, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> signal(frames, 0.0);
    // For 1000 frames this is 1000 - 350 = 650: frames 650 to 999 are exact zeros, without even
    // the noise.
    const size_t end = frames - frames * 7 / 20;
    const size_t noteLength = static_cast<size_t>(rate * 0.25);
    for (size_t start = 0; start < end; start += noteLength) {
        // One of 24 semitone steps, from 82.41 Hz up to 82.41 * 2^(23/12), about 311 Hz.
        const double pitch = 82.41 * std::pow(2.0, std::floor(unit(random) * 24) / 12);
        const double level = 0.05 + 0.45 * unit(random);
        // A note starts every quarter second but rings for up to eight note lengths, so up to
        // eight overlap. After those two seconds exp(-4t) is down to about 0.0003, so the cut is
        // hardly a step.
        for (size_t n = start; n < std::min(end, start + 8 * noteLength); ++n) {
            const double t = static_cast<double>(n - start) / rate;
            double sample = 0;
            for (int harmonic = 1; harmonic <= 6; ++harmonic) {
                sample += std::sin(2 * std::numbers::pi * pitch * harmonic * t) / harmonic;
            }
            signal[n] += level * std::exp(-4.0 * t) * sample;
        }
    }
    std::vector<float> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        const double noise = unit(random) - 0.5;
        out[n] = n < end ? static_cast<float>(signal[n] + 1e-3 * noise) : 0.0f;
    }
    return out;
}

std::vector<float> render(host::Runner& runner, std::span<const float> input,
                          std::span<const uint32_t> blocks, std::span<const KnobParams> knobs,
                          bool flushDenormals) {
    if (blocks.size() != knobs.size() || blocks.empty()) {
        throw std::invalid_argument("one knob block per block");
    }
    runner.init(knobs[0]);
    std::vector<float> output(input.size());
    std::vector<float> frames;
    size_t position = 0;
    for (size_t i = 0; i < blocks.size() && position < input.size(); ++i) {
        // The last block is cut to what is left: 100 samples in blocks of 64 are processed as 64
        // and 36. Blocks beyond the end of the input are not used.
        const size_t n = std::min<size_t>(blocks[i], input.size() - position);
        // Each frame is two floats. The mono input fills the even slots, and the odd ones must be
        // cleared again for every block because the buffer also carries the previous output.
        frames.assign(2 * n, 0.0f);
        for (size_t k = 0; k < n; ++k) frames[2 * k] = input[position + k];
        if (flushDenormals) {
            // The guard lasts until the closing brace, so it covers the process call and not the
            // copying around it.
            const host::FlushDenormals flush;
            runner.process(frames, knobs[i]);
        } else {
            runner.process(frames, knobs[i]);
        }
        for (size_t k = 0; k < n; ++k) output[position + k] = frames[2 * k];
        position += n;
    }
    if (position != input.size()) throw std::invalid_argument("the blocks do not cover the input");
    return output;
}

std::vector<float> render(host::Runner& runner, std::span<const float> input, uint32_t block,
                          const KnobParams& knobs, bool flushDenormals) {
    // Rounds up, so 100 samples in blocks of 64 make 2 blocks. The block size must not be zero; an
    // empty input gives no blocks, which the other render rejects with an exception.
    const size_t count = (input.size() + block - 1) / block;
    const std::vector<uint32_t> blocks(count, block);
    const std::vector<KnobParams> knobBlocks(count, knobs);
    return render(runner, input, blocks, knobBlocks, flushDenormals);
}

std::vector<float> renderInCalls(host::Runner& runner, std::span<const float> input,
                                 std::span<const uint32_t> hostBlocks,
                                 std::span<const KnobParams> hostKnobs, uint32_t callFrames) {
    std::vector<uint32_t> calls;
    std::vector<KnobParams> callKnobs;
    size_t blockEnd = 0;
    size_t block = 0;
    for (size_t at = 0; at < input.size(); at += callFrames) {
        // Moves on to the host block that holds frame at. With host blocks of 100 and 100 and
        // calls of 64, the calls at 0 and 64 use the first knobs and the call at 128 the second.
        // Host blocks of zero length are passed over.
        while (blockEnd <= at) {
            if (block == hostBlocks.size()) {
                throw std::invalid_argument("the blocks do not cover the input");
            }
            blockEnd += hostBlocks[block++];
        }
        calls.push_back(callFrames);
        // block already points past the current host block, hence the - 1. hostKnobs needs an
        // entry for each host block used here.
        callKnobs.push_back(hostKnobs[block - 1]);
    }
    return render(runner, input, calls, callKnobs);
}

std::vector<uint32_t> songCalls(size_t frames, int64_t start, size_t jumpAt, int64_t jumpTo,
                                uint32_t callFrames) {
    const auto grid = static_cast<int64_t>(callFrames);
    std::vector<uint32_t> calls;
    int64_t song = start;
    for (size_t at = 0; at < frames;) {
        // Before the jump a call may not run past it. With a grid of 64, start 0, 200 frames and a
        // jump at 100 to song frame 1000, the calls are 64, 36, 24, 64 and 12: frame 1000 lies 40
        // into its grid cell, which leaves 24.
        const size_t end = at < jumpAt ? std::min(jumpAt, frames) : frames;
        // The remainder of a negative number is negative in C++, so the grid is added before the
        // second one: song frame -10 gives place 54 and a call of 10 frames up to song frame 0.
        const int64_t place = (song % grid + grid) % grid;
        const auto n = static_cast<uint32_t>(std::min<size_t>(grid - place, end - at));
        calls.push_back(n);
        at += n;
        song += n;
        if (at == jumpAt) song = jumpTo;
    }
    return calls;
}

double roundTripGain(double rate, double frequency) {
    plugin::Converter up(rate, host::designRate);
    plugin::Converter down(host::designRate, rate);
    const auto frames = static_cast<size_t>(rate / 2);
    std::vector<float> input(frames);
    for (size_t n = 0; n < frames; ++n) {
        input[n] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * n / rate));
    }
    std::vector<float> design(2 * frames);
    std::vector<float> output(2 * frames);
    size_t used = 0;
    const size_t made = up.convert(input.data(), frames, used, design.data(), design.size());
    const size_t back = down.convert(design.data(), made, used, output.data(), output.size());
    double in = 0;
    double out = 0;
    // Skips the first quarter and the end of the signal, where the filters are still settling or
    // running out. Both sums cover the same range, and as they are energies the delay of the
    // conversion hardly matters and the factor is 10, not 20.
    for (size_t n = frames / 4; n < back - frames / 8; ++n) out += double(output[n]) * output[n];
    for (size_t n = frames / 4; n < back - frames / 8; ++n) in += double(input[n]) * input[n];
    return 10 * std::log10(out / in);
}

std::string conversionTable(const std::filesystem::path& library) {
    const double frequencies[] = {1000, 10000, 16000, 17000, 18000, 19000, 20000};
    std::string table = "| rate | latency (frames) |";
    std::string rule = "|---|---|";
    for (double f : frequencies) {
        table += " " + std::to_string(static_cast<int>(f / 1000)) + " kHz |";
        rule += "---|";
    }
    table += "\n" + rule + "\n";
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
        const plugin::Engine engine(host::makeSharedLibraryRunner(library), rate);
        table += "| " + std::to_string(static_cast<int>(rate)) + " | " +
                 std::to_string(engine.latency()) + " |";
        for (double f : frequencies) {
            // Stays as it is for a rate at which the engine does not resample, where a round trip
            // gain would describe a conversion that never runs.
            char cell[32] = " no conversion |";
            if (engine.resampling()) {
                // Rounded to the figure shown, without a sign on zero.
                const double gain = std::round(roundTripGain(rate, f) * 100) / 100 + 0.0;
                std::snprintf(cell, sizeof cell, " %.2f dB |", gain);
            }
            table += cell;
        }
        table += "\n";
    }
    return table;
}

namespace {

void put32(std::ofstream& out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                           static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    out.write(bytes, 4);
}

void put16(std::ofstream& out, uint16_t value) {
    const char bytes[2] = {static_cast<char>(value), static_cast<char>(value >> 8)};
    out.write(bytes, 2);
}

// The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 does not
// fit a signed int.
uint32_t get32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void writeWav(const std::filesystem::path& path, std::span<const float> samples, uint32_t rate) {
    std::ofstream out(path, std::ios::binary);
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 4);
    out.write("RIFF", 4);
    // The size counts what follows this field: 4 bytes for WAVE, 24 for the format chunk, 8 for
    // the data chunk's header, then the samples. 1000 samples give 36 + 4000 = 4036.
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 3);
    put16(out, 1);
    put32(out, rate);
    put32(out, rate * 4);
    put16(out, 4);
    put16(out, 32);
    out.write("data", 4);
    put32(out, dataBytes);
    for (float sample : samples) put32(out, std::bit_cast<uint32_t>(sample));
    // A stream keeps its failed state, so this one check also catches a file that could not be
    // opened.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> readWav(const std::filesystem::path& path, uint32_t& rate) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as no bytes and ends here too.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw std::runtime_error(path.string() + " is not a WAV file");
    }
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = get32(bytes.data() + at + 4);
        const unsigned char* body = bytes.data() + at + 8;
        // A chunk that claims more bytes than the file holds ends the search, so a file cut short
        // is reported as having no audio data.
        if (at + 8 + size > bytes.size()) break;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            const unsigned format = body[0] | (body[1] << 8);
            const unsigned channels = body[2] | (body[3] << 8);
            const unsigned bits = body[14] | (body[15] << 8);
            // 3 is plain float and 0xFFFE the extensible format, whose subformat is not looked at.
            if ((format != 3 && format != 0xFFFE) || channels != 1 || bits != 32) {
                throw std::runtime_error(path.string() + " is not mono 32-bit float");
            }
            rate = get32(body + 4);
            haveFormat = true;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && haveFormat) {
            std::vector<float> samples(size / 4);
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = std::bit_cast<float>(get32(body + 4 * i));
            }
            return samples;
        }
        // Chunks are padded to an even length, and the padding is not part of size: a chunk of 5
        // bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error(path.string() + " has no audio data");
}

long firstDifference(std::span<const float> a, std::span<const float> b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        // Comparing bits tells 0.0 from -0.0 and lets NaNs with the same bits count as equal,
        // neither of which == would do.
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) {
            return static_cast<long>(i);
        }
    }
    // When one signal is the start of the other, the first difference is where the shorter one
    // ends: lengths 10 and 12 give 10.
    return a.size() == b.size() ? -1 : static_cast<long>(common);
}

}  // namespace kestrovaine::test
