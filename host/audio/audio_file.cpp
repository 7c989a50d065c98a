#include "host/audio/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "host/audio/noise.h"

namespace kestrovaine::host {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

int containerFor(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".flac") return SF_FORMAT_FLAC;
    if (ext == ".aif" || ext == ".aiff") return SF_FORMAT_AIFF;
    return SF_FORMAT_WAV;
}

// A temporary file beside the final one that disappears unless committed.
class TemporaryFile {
  public:
    explicit TemporaryFile(const fs::path& target) {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0) {
            throw AudioFileError("cannot create a file in " + quoted(folder) + ": " +
                                 std::strerror(errno));
        }
        path_ = pattern;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Hands the descriptor over to a caller that closes it.
    int release() { return std::exchange(fd_, -1); }
    void commit(const fs::path& target) {
        std::error_code error;
        fs::rename(path_, target, error);
        if (error) throw AudioFileError("cannot write " + quoted(target) + ": " + error.message());
        committed_ = true;
    }

  private:
    fs::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

Audio readAudioFile(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (!fs::exists(status)) throw AudioFileError("input " + quoted(path) + " does not exist");
    if (!fs::is_regular_file(status)) {
        throw AudioFileError("input " + quoted(path) + " is not a regular file");
    }
    if (::access(path.c_str(), R_OK) != 0) {
        throw AudioFileError("cannot read " + quoted(path) + ": " + std::strerror(errno));
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw AudioFileError("cannot read " + quoted(path) + ": not an audio format this build " +
                             "reads (" + sf_strerror(nullptr) + ")");
    }
    Audio audio;
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
    const int status_code = sf_error(file);
    std::string reason = sf_strerror(file);
    sf_close(file);
    if (status_code != SF_ERR_NO_ERROR || got != info.frames) {
        throw AudioFileError("cannot read " + quoted(path) + ": " +
                             (status_code != SF_ERR_NO_ERROR ? reason : "the file ends early"));
    }
    if (audio.rate <= 0 || audio.channels <= 0) {
        throw AudioFileError("cannot read " + quoted(path) + ": no sample rate or channels");
    }
    return audio;
}

SampleFormat parseSampleFormat(const std::string& name) {
    if (name == "float") return SampleFormat::float32;
    if (name == "pcm16") return SampleFormat::pcm16;
    if (name == "pcm24") return SampleFormat::pcm24;
    throw std::invalid_argument("unknown sample format '" + name +
                                "' (expected float, pcm16 or pcm24)");
}

std::vector<int32_t> quantiseWithDither(const std::vector<float>& samples, int bits,
                                        uint64_t seed) {
    const double scale = std::ldexp(1.0, bits - 1);
    Noise noise(seed);
    std::vector<int32_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const double dither = noise.uniform() + noise.uniform();
        const double v = std::nearbyint(static_cast<double>(samples[i]) * scale + dither);
        out[i] = static_cast<int32_t>(std::clamp(std::isnan(v) ? 0.0 : v, -scale, scale - 1));
    }
    return out;
}

void writeAudioFile(const fs::path& path, const Audio& audio, SampleFormat format,
                    uint64_t ditherSeed) {
    const int container = containerFor(path);
    if (container == SF_FORMAT_FLAC && format == SampleFormat::float32) {
        throw AudioFileError("FLAC holds only PCM: use --format pcm16 or pcm24 for " +
                             quoted(path));
    }
    SF_INFO info{};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = container | (format == SampleFormat::float32 ? SF_FORMAT_FLOAT
                               : format == SampleFormat::pcm16 ? SF_FORMAT_PCM_16
                                                               : SF_FORMAT_PCM_24);
    if (!sf_format_check(&info)) {
        throw AudioFileError("cannot write " + quoted(path) + " with " +
                             std::to_string(audio.channels) + " channels at " +
                             std::to_string(audio.rate) + " Hz in this format");
    }
    TemporaryFile temporary(path);
    SNDFILE* file = sf_open_fd(temporary.release(), SFM_WRITE, &info, SF_TRUE);
    if (file == nullptr) {
        throw AudioFileError("cannot write " + quoted(path) + ": " + sf_strerror(nullptr));
    }
    const auto frames = static_cast<sf_count_t>(audio.frames());
    sf_count_t written = 0;
    if (format == SampleFormat::float32) {
        written = sf_writef_float(file, audio.samples.data(), frames);
    } else {
        const int bits = format == SampleFormat::pcm16 ? 16 : 24;
        std::vector<int32_t> q = quantiseWithDither(audio.samples, bits, ditherSeed);
        // libsndfile takes int samples on the full 32-bit range.
        for (auto& v : q) v = static_cast<int32_t>(static_cast<uint32_t>(v) << (32 - bits));
        written = sf_writef_int(file, q.data(), frames);
    }
    const std::string reason = sf_strerror(file);
    const bool failed = written != frames || sf_error(file) != SF_ERR_NO_ERROR;
    if (sf_close(file) != 0 || failed) {
        throw AudioFileError("cannot write " + quoted(path) + ": " + reason);
    }
    temporary.commit(path);
}

}  // namespace kestrovaine::host
