#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "host/runners/runner.h"

namespace kestrovaine::test {

// Plucked notes with a little noise, then silence for the last 35%: long enough for the output
// filters to ring down into the denormal range, so that flushing denormals changes the output.
std::vector<float> guitarLike(size_t frames, double rate, uint32_t seed);

// The module's output for a mono input the way a renderer drives it: Init with the first block's
// knobs, then one Process call per block, flush-to-zero and denormals-are-zero set around each
// call when asked. blocks[i] frames are processed with knobs[i]; the blocks must cover the input.
std::vector<float> render(host::Runner& runner, std::span<const float> input,
                          std::span<const uint32_t> blocks, std::span<const KnobParams> knobs,
                          bool flushDenormals = true);
// The same with one block size and one knob block throughout.
std::vector<float> render(host::Runner& runner, std::span<const float> input, uint32_t block,
                          const KnobParams& knobs, bool flushDenormals = true);

// The module's output when a host's blocks (hostBlocks[i] frames with hostKnobs[i]) are turned
// into calls of callFrames frames each, every call with the knobs of the host block that holds
// its first frame.
std::vector<float> renderInCalls(host::Runner& runner, std::span<const float> input,
                                 std::span<const uint32_t> hostBlocks,
                                 std::span<const KnobParams> hostKnobs, uint32_t callFrames = 64);

// The lengths of the module calls on a song's grid, for a host whose transport starts at song
// frame start and jumps at host frame jumpAt to song frame jumpTo: a call starts at every song
// frame that is a multiple of callFrames, and the call under way at the jump ends there.
std::vector<uint32_t> songCalls(size_t frames, int64_t start, size_t jumpAt, int64_t jumpTo,
                                uint32_t callFrames = 64);

// The gain in dB of the plugin's conversion to the design rate and back, for a sine at the given
// frequency at the given host rate.
double roundTripGain(double rate, double frequency);

// The plugin's latency and round-trip gain at the common host rates, as a Markdown table, with
// engines on copies of the given module library.
std::string conversionTable(const std::filesystem::path& library);

// Mono 32-bit float WAV files.
void writeWav(const std::filesystem::path& path, std::span<const float> samples, uint32_t rate);
std::vector<float> readWav(const std::filesystem::path& path, uint32_t& rate);

// Index of the first sample at which two signals differ bit for bit, or -1 when they are equal.
long firstDifference(std::span<const float> a, std::span<const float> b);

}  // namespace kestrovaine::test
