#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/audio/output_file.h"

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

// An output name whose container is not known, or a --container value that is not one.
class UnknownContainer : public AudioFileError {
  public:
    using AudioFileError::AudioFileError;
};

// Sample rates outside this range are refused on reading: below it no audio is meant, above it
// no converter is.
inline constexpr int minimumRate = 1000;
inline constexpr int maximumRate = 768000;

// Reads an audio file block by block: anything libsndfile reads (WAV, FLAC, AIFF, OGG, CAF...),
// from a path, a FIFO, or standard input for "-". A pipe carrying a format that is read with
// seeks (all but WAV and AU) is first copied to an unnamed temporary file. Nothing is allocated
// from what the header claims. Throws AudioFileError: missing, a folder, unreadable, unknown
// format, no channels, or a rate outside minimumRate-maximumRate. Headerless samples,
// little-endian, interleaved.
struct RawInput {
    enum class Sample { f32, s16, s24 };
    Sample sample = Sample::f32;
    int rate = 48000;
    int channels = 1;
};

class AudioReader {
  public:
    // With `raw`, the input is read as headerless samples of that kind.
    explicit AudioReader(const std::string& path, const std::optional<RawInput>& raw = {});
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    int rate() const { return rate_; }
    int channels() const { return channels_; }
    // The length a regular file's header gives, for a progress bar and the writer's early checks;
    // none through a pipe, where headers carry guesses.
    std::optional<uint64_t> claimedFrames() const { return claimed_; }
    // Fills whole frames of interleaved samples; returns how many, 0 once the file is done.
    size_t read(std::span<float> interleaved);
    uint64_t framesRead() const { return read_; }
    // Once read has returned 0: a regular file ended before the length its header gives. Why, in
    // words.
    const std::optional<std::string>& endedEarly() const { return endedEarly_; }
    const std::string& name() const { return name_; }
    // What was mended on opening, for notices: a header field pointing past the end of the file.
    const std::vector<std::string>& notices() const { return notices_; }

  private:
    std::string name_;
    void* file_ = nullptr;
    // What a mended file is read through, kept while file_ is open.
    std::shared_ptr<void> source_;
    std::vector<std::string> notices_;
    int rate_ = 0;
    int channels_ = 0;
    std::optional<uint64_t> claimed_;
    std::optional<std::string> headerClaim_;
    std::optional<std::string> endedEarly_;
    uint64_t read_ = 0;
};

// A whole file at once through AudioReader; a file that ends early is an AudioFileError.
Audio readAudioFile(const std::filesystem::path& path);

enum class SampleFormat { float32, pcm16, pcm24, pcm32 };

// "float", "pcm16", "pcm24" or "pcm32"; throws std::invalid_argument otherwise.
SampleFormat parseSampleFormat(const std::string& name);

// What an output file holds: a libsndfile major format and encoding, and the container's name.
struct OutputFormat {
    std::string container;
    int format = 0;
    bool pcm() const;
    std::string describe() const;  // "WAV, 32-bit float"
};

// The container names an output may have, by extension or --container: every major format
// libsndfile writes, under the extension its table gives, and the usual aliases (ogg for Vorbis,
// opus for Opus in Ogg, aif, mp3 where the library writes MPEG).
std::vector<std::string> containerNames();

// The output's format: the container is `container` if given, else the extension of path (and
// "au" for standard output, a FIFO or a device without one). The sample format is `sample` if
// given, else the container's usual one: FLAC 24-bit PCM, Ogg Vorbis, Opus and MP3 their codec, the
// rest 32-bit float (or the best PCM a container holds). Throws UnknownContainer for a name that is
// none, AudioFileError for a sample format the container cannot hold.
OutputFormat chooseOutputFormat(const std::string& path, const std::string& container,
                                std::optional<SampleFormat> sample, int rate, int channels);

// What went out, for the clipping notice.
struct LevelReport {
    double peak = 0;             // largest magnitude handed to write()
    uint64_t overFullScale = 0;  // samples beyond +-1 (PCM: limited to full scale)
    uint64_t samples = 0;
};

struct WriterOptions {
    uint64_t ditherSeed = 0x4b56'2d44'4954'4845ULL;
    // The length the input promises, if any: a container that cannot hold it is refused before
    // anything is written.
    std::optional<uint64_t> expectedFrames;
    // Data bytes a container with 32-bit sizes may hold; tests make it small.
    uint64_t sizeLimit = 0xFFFF'FFFFULL - 0x1'0000;
    // Whether an existing file may be replaced, and where the wait for a FIFO's reader is said.
    OutputFileOptions output;
    // A lossy codec's quality from 0 (smallest file) to 10 (best); its own default if none. An
    // AudioFileError for a container without a lossy codec.
    std::optional<double> quality;
};

// Writes block by block to where OutputFile says. PCM is quantised with TPDF dither of one step
// peak to peak per noise source from a fixed seed; no time-stamped chunk is written and Ogg pages
// get a fixed serial, so the same samples always give the same bytes. WAV is written as RF64 that
// stays plain WAV below 4 GiB, with the classic fmt chunk. A container with 32-bit sizes that would
// pass them is an error before the first byte that does not fit. Until finish() the data stay
// under a temporary name; a writer destroyed unfinished leaves nothing. Throws AudioFileError.
class AudioWriter {
  public:
    AudioWriter(const std::string& path, const OutputFormat& format, int rate, int channels,
                const WriterOptions& options = {});
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void write(std::span<const float> interleaved);
    void finish();
    const LevelReport& level() const { return level_; }
    const OutputFormat& format() const { return format_; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    OutputFormat format_;
    LevelReport level_;
};

// A whole file at once through AudioWriter, the container by the extension.
void writeAudioFile(const std::filesystem::path& path, const Audio& audio, SampleFormat format,
                    uint64_t ditherSeed = WriterOptions{}.ditherSeed);

// Quantises to integers on +-2^(bits-1) with TPDF dither; exposed for the tests.
std::vector<int32_t> quantiseWithDither(const std::vector<float>& samples, int bits, uint64_t seed);

}  // namespace kestrovaine::host
