#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovaine::host {

// Interleaved samples on the usual full-scale range of +-1.
struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;

    size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
};

class AudioFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Any file libsndfile reads (WAV, FLAC, AIFF, OGG...). Throws AudioFileError with the reason:
// missing, not a regular file, unreadable, or a format libsndfile does not know.
Audio readAudioFile(const std::filesystem::path& path);

enum class SampleFormat { float32, pcm16, pcm24 };

// "float", "pcm16" or "pcm24"; throws std::invalid_argument otherwise.
SampleFormat parseSampleFormat(const std::string& name);

// The container follows the extension: .flac is FLAC, .aif/.aiff is AIFF, anything else WAV.
// PCM formats are quantised with TPDF dither of one step peak to peak per noise source, from a
// fixed seed, so the same input always gives the same file. The data go to a temporary file in
// the same folder, renamed to the final name only once complete; on any error nothing is left
// under either name. Throws AudioFileError.
void writeAudioFile(const std::filesystem::path& path, const Audio& audio, SampleFormat format,
                    uint64_t ditherSeed = 0x4b56'2d44'4954'4845ULL);

// Quantises to integers on +-2^(bits-1) with TPDF dither; exposed for the tests.
std::vector<int32_t> quantiseWithDither(const std::vector<float>& samples, int bits, uint64_t seed);

}  // namespace kestrovaine::host
