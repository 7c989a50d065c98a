/*
 * Reads and writes sound files through libsndfile, mending headers that misstate their contents.
 * AudioReader opens a path or standard input, copies a pipe to a temporary file if its format
 * needs seeks, and hands out float blocks until read returns 0; endedEarly then tells whether data
 * was missing. For output, chooseOutputFormat settles container and codec, and AudioWriter takes
 * blocks, dithers them for PCM and sends Ogg and AU through a pipe to a mending thread. finish
 * must follow the last write: it closes the encoder, joins the thread, patches headers and
 * commits. readAudioFile and writeAudioFile do this for whole files.
 */
#include "host/audio/audio_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "host/audio/container_fixes.h"
#include "host/audio/noise.h"
#include "host/audio/output_file.h"
#include "host/audio/printable.h"

namespace kestrovaine::host {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, so the character is taken as
    // unsigned; a plain char could be negative for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

SNDFILE* sndfile(void* p) {
    return static_cast<SNDFILE*>(p);
}

// Container names to libsndfile's major formats (with the codec for the compressed ones).
const std::map<std::string, int>& containers() {
    // Built once, on the first call, from what the linked libsndfile reports; later calls share
    // the same table.
    static const std::map<std::string, int> table = [] {
        std::map<std::string, int> t;
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
        for (int i = 0; i < count; ++i) {
            SF_FORMAT_INFO info{};
            info.format = i;
            if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
            // emplace keeps the first format that claims an extension, while the aliases below
            // assign and so replace what is there.
            if (info.extension != nullptr) t.emplace(lower(info.extension), info.format);
        }
        // Adds a name only if this libsndfile can write the format. A bare container is probed
        // with 16-bit PCM, since sf_format_check wants a codec as well; an entry that names its
        // codec, such as Vorbis, is probed as it is.
        const auto alias = [&](const char* name, int format) {
            SF_INFO probe{};
            probe.samplerate = 48000;
            probe.channels = 1;
            probe.format = format & SF_FORMAT_SUBMASK ? format : format | SF_FORMAT_PCM_16;
            if (sf_format_check(&probe)) t[name] = format;
        };
        alias("wav", SF_FORMAT_WAV);
        alias("wave", SF_FORMAT_WAV);
        alias("aif", SF_FORMAT_AIFF);
        alias("aifc", SF_FORMAT_AIFF);
        alias("snd", SF_FORMAT_AU);
        alias("oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS);
        // The codec has to be part of the entry, because chooseOutputFormat uses a compressed
        // container's entry unchanged as the output format.
        alias("ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS);
        alias("opus", SF_FORMAT_OGG | SF_FORMAT_OPUS);
        alias("m1a", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
        alias("mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
        return t;
    }();
    return table;
}

int subtypeOf(SampleFormat f) {
    switch (f) {
        case SampleFormat::float32:
            return SF_FORMAT_FLOAT;
        case SampleFormat::pcm16:
            return SF_FORMAT_PCM_16;
        case SampleFormat::pcm24:
            return SF_FORMAT_PCM_24;
        default:
            return SF_FORMAT_PCM_32;
    }
}

const char* sampleName(SampleFormat f) {
    switch (f) {
        case SampleFormat::float32:
            return "float";
        case SampleFormat::pcm16:
            return "pcm16";
        case SampleFormat::pcm24:
            return "pcm24";
        default:
            return "pcm32";
    }
}

// Returns 0 for whatever the writer does not quantise itself, such as float and the compressed
// codecs; pcm() and the choice to create a Quantiser both rest on that.
int pcmBits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16:
            return 16;
        case SF_FORMAT_PCM_24:
            return 24;
        case SF_FORMAT_PCM_32:
            return 32;
        default:
            return 0;
    }
}

// The default of 4 fits float and 32-bit PCM. For Ogg and MPEG it is no real size, but the figure
// counts only towards the size limit, which those containers do not have.
int bytesPerSample(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_DOUBLE:
            return 8;
        default:
            return 4;
    }
}

// True where the container entry fixes the codec, so no sample format can be chosen. FLAC is not
// among them: it takes a PCM sample format like WAV does.
bool compressed(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG;
}

// Containers whose sizes are 64-bit, or that carry none (AU's may say "unknown", and does past
// 4 GiB).
bool unlimited(int format) {
    // WAV is listed because the writer opens a seekable .wav as RF64, whose sizes are 64-bit.
    // AIFF, for one, falls to the default and is held to the size limit.
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_AU:
        case SF_FORMAT_WAV:
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
        case SF_FORMAT_CAF:
        case SF_FORMAT_FLAC:
        case SF_FORMAT_OGG:
        case SF_FORMAT_MPEG:
        case SF_FORMAT_RAW:
            return true;
        default:
            return false;
    }
}

// The line of libsndfile's header log where it found the data shorter than the header says,
// e.g. "data : 384000 (should be 127941)".
std::optional<std::string> shortDataClaim(SNDFILE* file) {
    // Zeroed first, so that a command that writes nothing leaves an empty log and the search ends
    // with no claim.
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        line = line.substr(first);
        // Only lines about the sample data count, as other chunks can carry a "(should be" as
        // well. The match is case-sensitive, so a line starting with RIFF is not taken for a riff
        // one.
        const bool dataLine = line.rfind("data ", 0) == 0 || line.rfind("SSND ", 0) == 0 ||
                              line.rfind("Data Size", 0) == 0 || line.rfind("riff ", 0) == 0;
        const auto should = line.find("(should be ");
        if (!dataLine || should == std::string::npos) continue;
        const auto colon = line.find(':');
        long long claimed = 0, present = 0;
        // For "data : 384000 (should be 127941)" claimed becomes 384000 and present 127941; the 11
        // skips "(should be ". A file that holds at least what was claimed is not short, so that
        // line is passed over.
        if (colon == std::string::npos ||
            std::sscanf(line.c_str() + colon + 1, "%lld", &claimed) != 1 ||
            std::sscanf(line.c_str() + should + 11, "%lld", &present) != 1 || present >= claimed) {
            continue;
        }
        return "its header gives " + std::to_string(claimed) + " bytes of data, the file holds " +
               std::to_string(present);
    }
    return std::nullopt;
}

// A file read through libsndfile's virtual I/O with some of its header bytes replaced.
struct MendedFile {
    int fd = -1;
    uint64_t size = 0;
    uint64_t position = 0;
    HeaderMend mend;
    // Closes the descriptor it holds, so it must be given one of its own; the reader passes a
    // duplicate when the source is standard input.
    ~MendedFile() {
        if (fd >= 0) ::close(fd);
    }

    static MendedFile& of(void* user) { return *static_cast<MendedFile*>(user); }
    static sf_count_t length(void* user) { return static_cast<sf_count_t>(of(user).size); }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        MendedFile& f = of(user);
        const auto base = whence == SEEK_SET   ? 0
                          : whence == SEEK_CUR ? static_cast<sf_count_t>(f.position)
                                               : static_cast<sf_count_t>(f.size);
        // A position before the start is refused and leaves the old one in place. One past the end
        // is accepted, and a read there returns 0.
        if (base + offset < 0) return -1;
        f.position = static_cast<uint64_t>(base + offset);
        return static_cast<sf_count_t>(f.position);
    }
    static sf_count_t read(void* out, sf_count_t count, void* user) {
        MendedFile& f = of(user);
        // pread takes the position from this object and leaves the descriptor's own offset alone,
        // which matters for a duplicate of standard input because duplicates share one offset. An
        // error is reported as 0 bytes, like the end of the file.
        const ssize_t got =
            ::pread(f.fd, out, static_cast<size_t>(count), static_cast<off_t>(f.position));
        if (got <= 0) return 0;
        const uint64_t from = f.position, to = f.position + static_cast<uint64_t>(got);
        // Overlays the part of the mend that falls within this read. Reading bytes 32 to 47 with a
        // 4-byte mend at 40 gives a = 40 and b = 44, so out[8] to out[11] are replaced. Without
        // overlap a is not below b and nothing changes.
        const uint64_t a = std::max(from, f.mend.at);
        const uint64_t b = std::min(to, f.mend.at + f.mend.bytes.size());
        for (uint64_t i = a; i < b; ++i)
            static_cast<uint8_t*>(out)[i - from] = f.mend.bytes[i - f.mend.at];
        f.position = to;
        return got;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* user) { return static_cast<sf_count_t>(of(user).position); }
};

// Turns floats into dithered PCM, block after block, with one noise sequence for the whole file.
class Quantiser {
  public:
    // Full scale is 2^(bits - 1), for example 32768 at 16 bits.
    Quantiser(int bits, uint64_t seed)
        : bits_(bits), scale_(std::ldexp(1.0, bits - 1)), noise_(seed) {}
    // Left-aligned in 32 bits, as libsndfile takes int samples.
    void run(std::span<const float> in, std::vector<int32_t>& out) {
        out.resize(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            // Two draws are taken for each sample, whatever its value, so the noise depends on the
            // sample's place in the file and not on how the file was cut into blocks.
            const double dither = noise_.uniform() + noise_.uniform();
            const double v = std::nearbyint(static_cast<double>(in[i]) * scale_ + dither);
            // At 16 bits an input of 1.0 scales to 32768 and is held to 32767, the largest code.
            // NaN is turned into 0 first, because clamp would pass it through and converting it to
            // an integer is undefined.
            const auto q =
                static_cast<int32_t>(std::clamp(std::isnan(v) ? 0.0 : v, -scale_, scale_ - 1));
            // Moves the code to the top bits: at 16 bits, 1 becomes 0x00010000 and -1 becomes
            // 0xFFFF0000. At 32 bits the shift is 0.
            out[i] = static_cast<int32_t>(static_cast<uint32_t>(q) << (32 - bits_));
        }
    }

  private:
    int bits_;
    double scale_;
    Noise noise_;
};

}  // namespace

namespace {

// Repeats partial and interrupted writes until all bytes are out. The error is sticky: once it is
// set, this and later calls with the same variable write nothing. A write that returns 0 becomes
// EIO, or the loop would not end.
void writeAll(int fd, std::span<const uint8_t> bytes, int& error) {
    size_t done = 0;
    while (error == 0 && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(n);
    }
}

}  // namespace

namespace {

// Whether a pipe carries a format libsndfile reads front to back (WAV, RF64, AU), from its first
// bytes, looked at with tee(2) so that nothing is taken from it. Anything else (FLAC, Ogg, MP3,
// AIFF, CAF...) is read with seeks.
bool streamsFromAPipe(int fd) {
    int scratch[2];
    // Without a scratch pipe the format cannot be looked at, so the input is taken as streamable
    // and libsndfile decides.
    if (::pipe2(scratch, O_CLOEXEC) != 0) return true;
    char head[4] = {};
    bool known = false;
    for (;;) {
        // tee copies from the front of the pipe each time, so a pass that saw two bytes starts
        // again at the first. It returns 0 once the pipe is empty and the writer has gone.
        const ssize_t n = ::tee(fd, scratch[1], sizeof head, 0);
        if (n <= 0) break;
        // Empties the scratch pipe, so that the next pass does not find this pass's bytes before
        // its own.
        const ssize_t got = ::read(scratch[0], head, static_cast<size_t>(n));
        if (got == static_cast<ssize_t>(sizeof head)) {
            known = true;
            break;
        }
        // Fewer bytes than a signature so far: wait for more unless the writer has gone.
        pollfd watch{fd, 0, 0};
        // poll reports POLLHUP without being asked for it, and the zero timeout makes this a plain
        // look at the state.
        if (::poll(&watch, 1, 0) > 0 && (watch.revents & POLLHUP) != 0) break;
        // tee returns at once while the pipe holds even one byte, so without the pause the loop
        // would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(scratch[0]);
    ::close(scratch[1]);
    // Too short for a signature: left to libsndfile, whose refusal becomes the error message.
    if (!known) return true;
    for (const char* magic : {"RIFF", "RF64", ".snd"}) {
        if (std::memcmp(head, magic, 4) == 0) return true;
    }
    return false;
}

// Copies what a pipe holds to an unnamed file in the temporary folder, read from its start.
int spool(int fd, const std::string& name) {
    const std::string folder = fs::temp_directory_path().string();
    // O_TMPFILE makes a file that has no name and vanishes when closed. Not every file system
    // supports it, hence the fallback to mkstemp, where unlinking straight after creation has the
    // same effect.
    int out = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (out < 0) {
        std::string pattern = folder + "/kestrovaine-input-XXXXXX";
        out = ::mkstemp(pattern.data());
        if (out >= 0) ::unlink(pattern.c_str());
    }
    if (out < 0) {
        throw AudioFileError("cannot read " + inQuotes(name) + ": no room to hold it in " +
                             inQuotes(folder) + " (" + std::strerror(errno) + ")");
    }
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before the close, which may overwrite errno.
            const int error = errno;
            ::close(out);
            throw AudioFileError("cannot read " + inQuotes(name) + ": " + std::strerror(error));
        }
        // The end comes only when the writer closes the pipe, so the whole input is held before
        // any of it is decoded.
        if (n == 0) break;
        int error = 0;
        writeAll(out, {buffer.data(), static_cast<size_t>(n)}, error);
        if (error != 0) {
            ::close(out);
            throw AudioFileError("cannot read " + inQuotes(name) + ": cannot hold it in " +
                                 inQuotes(folder) + " (" + std::strerror(error) + ")");
        }
    }
    ::lseek(out, 0, SEEK_SET);
    // The caller owns the returned descriptor and has to close it.
    return out;
}

int rawSubtype(RawInput::Sample sample) {
    switch (sample) {
        case RawInput::Sample::f32:
            return SF_FORMAT_FLOAT;
        case RawInput::Sample::s16:
            return SF_FORMAT_PCM_16;
        default:
            return SF_FORMAT_PCM_24;
    }
}

}  // namespace

AudioReader::AudioReader(const std::string& path, const std::optional<RawInput>& raw)
    : name_(path == "-" ? "standard input" : path) {
    SF_INFO info{};
    SNDFILE* file = nullptr;
    struct stat status {};
    int fd = STDIN_FILENO;
    // Whether the descriptor is the reader's to close. Standard input is not, and that decides
    // below between passing a descriptor on and duplicating it.
    bool owned = false;
    if (path == "-") {
        if (::fstat(STDIN_FILENO, &status) != 0) {
            throw AudioFileError("cannot read standard input: " +
                                 std::string(std::strerror(errno)));
        }
    } else {
        if (::stat(path.c_str(), &status) != 0) {
            if (errno == ENOENT)
                throw AudioFileError("input " + inQuotes(path) + " does not exist");
            throw AudioFileError("cannot read " + inQuotes(path) + ": " + std::strerror(errno));
        }
        // By name, only regular files and named pipes are accepted, so directories and devices are
        // refused before the open.
        if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
            throw AudioFileError("input " + inQuotes(path) + " is not a regular file");
        }
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw AudioFileError("cannot read " + inQuotes(path) + ": " + std::strerror(errno));
        }
        owned = true;
    }
    bool regular = S_ISREG(status.st_mode);
    // Raw input has no header and is read front to back, so its pipe is not examined or spooled.
    if (!regular && S_ISFIFO(status.st_mode) && !raw && !streamsFromAPipe(fd)) {
        int spooled = -1;
        try {
            spooled = spool(fd, name_);
        } catch (...) {
            if (owned) ::close(fd);
            throw;
        }
        if (owned) ::close(fd);
        fd = spooled;
        owned = true;
        // Refreshes status, since the header check and MendedFile need the size of the spooled
        // copy and not the pipe's. From here on the copy counts as a regular file, so its header's
        // length is checked as well.
        regular = ::fstat(fd, &status) == 0;
    }
    auto mend =
        regular && !raw ? findLyingHeader(fd, static_cast<uint64_t>(status.st_size)) : std::nullopt;
    if (raw) {
        info.samplerate = raw->rate;
        info.channels = raw->channels;
        info.format = SF_FORMAT_RAW | rawSubtype(raw->sample) | SF_ENDIAN_LITTLE;
        file = sf_open_fd(fd, SFM_READ, &info, owned ? SF_TRUE : SF_FALSE);
    } else if (mend) {
        auto mended = std::make_shared<MendedFile>();
        // MendedFile closes its descriptor, so it gets the reader's own or a duplicate of standard
        // input.
        mended->fd = owned ? fd : ::dup(fd);
        mended->size = static_cast<uint64_t>(status.st_size);
        mended->mend = std::move(*mend);
        static SF_VIRTUAL_IO io = {MendedFile::length, MendedFile::seek, MendedFile::read,
                                   MendedFile::write, MendedFile::tell};
        file = sf_open_virtual(&io, SFM_READ, &info, mended.get());
        // A header that promises too much data is kept until the reading ends, where read turns it
        // into endedEarly_; other mends are reported at once as notices.
        if (mended->mend.dataShort) {
            headerClaim_ = mended->mend.what;
        } else {
            notices_.push_back(inQuotes(name_) + ": " + mended->mend.what);
        }
        // libsndfile holds a bare pointer to this object, so the reader must keep it for as long
        // as the file is open.
        source_ = std::move(mended);
    } else {
        file = sf_open_fd(fd, SFM_READ, &info, owned ? SF_TRUE : SF_FALSE);
    }
    if (file == nullptr) {
        throw AudioFileError("cannot read " + inQuotes(name_) +
                             ": not an audio format this build " + "reads (" +
                             sf_strerror(nullptr) + ")");
    }
    file_ = file;
    rate_ = info.samplerate;
    channels_ = info.channels;
    if (channels_ <= 0) {
        // The destructor does not run when a constructor throws, so the handle is closed here, and
        // again in the rate check that follows.
        sf_close(file);
        throw AudioFileError("cannot read " + inQuotes(name_) + ": no channels");
    }
    if (rate_ < minimumRate || rate_ > maximumRate) {
        sf_close(file);
        throw AudioFileError("cannot read " + inQuotes(name_) + ": a sample rate of " +
                             std::to_string(rate_) + " Hz is outside " +
                             std::to_string(minimumRate) + "-" + std::to_string(maximumRate) +
                             " Hz");
    }
    // Through a pipe the length in a header is the writer's guess (often the largest it can
    // write), so only a regular file's is held against it.
    if (regular && info.frames > 0 && info.frames < SF_COUNT_MAX) {
        // Zero frames or SF_COUNT_MAX is taken as no usable claim. With claimed_ empty, read
        // treats a decoding error as a failure and not as a shortened file.
        claimed_ = static_cast<uint64_t>(info.frames);
        // A claim found while mending is kept: libsndfile saw the mended header, so its log may no
        // longer show the mismatch.
        if (!headerClaim_) headerClaim_ = shortDataClaim(file);
    }
}

AudioReader::~AudioReader() {
    // Runs before the members are destroyed, so source_ is still there while libsndfile closes the
    // file.
    if (file_ != nullptr) sf_close(sndfile(file_));
}

// Returns frames, not samples. 0 marks the end, after which endedEarly tells whether data was
// missing.
size_t AudioReader::read(std::span<float> interleaved) {
    // A buffer smaller than one frame also gives 0, without the file being at its end, so callers
    // need room for at least one frame.
    const auto want = static_cast<sf_count_t>(interleaved.size() / channels_);
    if (want == 0) return 0;
    const sf_count_t got = sf_readf_float(sndfile(file_), interleaved.data(), want);
    const int error = sf_error(sndfile(file_));
    if (got > 0) read_ += static_cast<uint64_t>(got);
    if (got > 0 && error == SF_ERR_NO_ERROR) return static_cast<size_t>(got);
    const std::string reason = sf_strerror(sndfile(file_));
    // A decoding error before the claimed length is treated as a file cut short and not as a
    // failure. Frames that came with it are still handed out, and a later call that gets none
    // records the shortfall.
    const bool short_ = claimed_ && read_ < *claimed_;
    if (error != SF_ERR_NO_ERROR && !short_) {
        throw AudioFileError("cannot read " + inQuotes(name_) + ": " + reason);
    }
    if (got > 0) return static_cast<size_t>(got);
    // With 48000 frames claimed and 30000 read, the second branch gives "its header gives 48000
    // frames, the file holds 30000". A claim in bytes found at opening takes precedence.
    if (headerClaim_) {
        endedEarly_ = *headerClaim_;
    } else if (short_) {
        endedEarly_ = "its header gives " + std::to_string(*claimed_) + " frames, the file holds " +
                      std::to_string(read_) +
                      (error != SF_ERR_NO_ERROR ? " (" + reason + ")" : std::string());
    }
    return 0;
}

// Holds the whole file in memory, fetched in blocks of 4096 frames. Unlike AudioReader, which
// leaves a shortened file for the caller to judge, this throws for one.
Audio readAudioFile(const fs::path& path) {
    AudioReader reader(path.string());
    Audio audio;
    audio.rate = reader.rate();
    audio.channels = reader.channels();
    std::vector<float> block(4096 * static_cast<size_t>(audio.channels));
    while (const size_t frames = reader.read(block)) {
        audio.samples.insert(audio.samples.end(), block.begin(),
                             block.begin() + static_cast<std::ptrdiff_t>(frames * audio.channels));
    }
    if (reader.endedEarly()) {
        throw AudioFileError("cannot read " + inQuotes(path.string()) + ": the file ends early (" +
                             *reader.endedEarly() + ")");
    }
    return audio;
}

// Matches the exact lower-case names. An unknown one throws std::invalid_argument and not
// AudioFileError.
SampleFormat parseSampleFormat(const std::string& name) {
    if (name == "float") return SampleFormat::float32;
    if (name == "pcm16") return SampleFormat::pcm16;
    if (name == "pcm24") return SampleFormat::pcm24;
    if (name == "pcm32") return SampleFormat::pcm32;
    throw std::invalid_argument("unknown sample format " + inQuotes(name, 40) +
                                " (expected float, pcm16, pcm24 or pcm32)");
}

bool OutputFormat::pcm() const {
    return pcmBits(format) != 0;
}

std::string OutputFormat::describe() const {
    std::string codec;
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_FLOAT:
            codec = "32-bit float";
            break;
        case SF_FORMAT_PCM_16:
            codec = "16-bit PCM";
            break;
        case SF_FORMAT_PCM_24:
            codec = "24-bit PCM";
            break;
        case SF_FORMAT_PCM_32:
            codec = "32-bit PCM";
            break;
        default: {
            // Codecs outside the four named cases get libsndfile's own name. info starts zeroed,
            // so the name stays null and "?" is used if the lookup finds nothing.
            SF_FORMAT_INFO info{};
            info.format = format & SF_FORMAT_SUBMASK;
            sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info);
            codec = info.name != nullptr ? info.name : "?";
        }
    }
    return container + ", " + codec;
}

std::vector<std::string> containerNames() {
    std::vector<std::string> names;
    // The table is an ordered map, so the names come out sorted, aliases included.
    for (const auto& [name, format] : containers()) names.push_back(name);
    return names;
}

OutputFormat chooseOutputFormat(const std::string& path, const std::string& container,
                                std::optional<SampleFormat> sample, int rate, int channels) {
    // A container named by the caller wins over the path; the extension is looked at only when
    // this is empty.
    std::string name = lower(container);
    if (name.empty()) {
        struct stat status {};
        // A path that does not exist yet is not special, because stat fails for it; an existing
        // pipe or device is, as is "-".
        const bool special =
            path == "-" || (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode));
        // A special output without an extension becomes AU, whose header may leave the length
        // unknown. One whose name ends in .wav still goes by its extension.
        if (special && fs::path(path).extension().empty()) {
            name = "au";
        } else {
            const std::string ext = fs::path(path).extension().string();
            // Catches both "take", with an empty extension, and "take.", whose extension is the
            // dot alone.
            if (ext.size() < 2) {
                throw UnknownContainer("the output " + inQuotes(path) +
                                       " has no extension to tell its format: add one (.wav, "
                                       ".flac...) or name it with --container");
            }
            // Drops the dot: "Take.WAV" gives "wav".
            name = lower(ext.substr(1));
        }
    }
    const auto found = containers().find(name);
    if (found == containers().end()) {
        std::string known;
        // Names only the formats from this short list that the linked libsndfile offers.
        for (const char* k : {"wav", "flac", "ogg", "opus", "mp3", "aiff", "caf", "w64", "au"}) {
            if (containers().count(k)) known += std::string(known.empty() ? "" : ", ") + k;
        }
        throw UnknownContainer((container.empty()
                                    ? "the output " + inQuotes(path) + " has the extension ." + name
                                    : "--container " + container) +
                               ", which is no format this build writes (" + known +
                               ", ...; `kestrovaine render --help` lists all)");
    }
    OutputFormat out;
    out.container = name;
    const int major = found->second & SF_FORMAT_TYPEMASK;
    const auto check = [&](int format) {
        SF_INFO probe{};
        probe.samplerate = rate;
        probe.channels = channels;
        probe.format = format;
        return sf_format_check(&probe) != 0;
    };
    // The table entry already holds the codec. A sample format given as well is refused, so that
    // the option is not silently ignored.
    if (compressed(found->second)) {
        if (sample) {
            throw AudioFileError("the " + name + " container holds a compressed codec: --format " +
                                 sampleName(*sample) + " does not apply to " + inQuotes(path));
        }
        out.format = found->second;
    } else if (sample) {
        out.format = major | subtypeOf(*sample);
        if (major == SF_FORMAT_FLAC && *sample == SampleFormat::float32) {
            throw AudioFileError("FLAC holds only PCM: use --format pcm16 or pcm24 for " +
                                 inQuotes(path));
        }
    } else {
        // FLAC stays at 24 bits. Other containers take the first of float, 24-bit and 16-bit that
        // libsndfile accepts at this rate and channel count. If none is accepted, 24-bit remains
        // and the check below reports it.
        out.format = major | SF_FORMAT_PCM_24;
        if (major != SF_FORMAT_FLAC) {
            for (SampleFormat f :
                 {SampleFormat::float32, SampleFormat::pcm24, SampleFormat::pcm16}) {
                if (check(major | subtypeOf(f))) {
                    out.format = major | subtypeOf(f);
                    break;
                }
            }
        }
    }
    // Also covers a format the caller chose, and rates or channel counts that the container cannot
    // hold.
    if (!check(out.format)) {
        throw AudioFileError("cannot write " + inQuotes(path) + " as " + out.describe() + " with " +
                             std::to_string(channels) + " channels at " + std::to_string(rate) +
                             " Hz");
    }
    return out;
}

// What the writer needs while a file is open. output is declared first and so destroyed last,
// after the encoder and the thread that use its descriptor.
struct AudioWriter::State {
    std::unique_ptr<OutputFile> output;
    SNDFILE* file = nullptr;
    std::optional<Quantiser> quantiser;
    std::vector<int32_t> pcm;
    int channels = 0;
    uint64_t dataBytes = 0;
    uint64_t limit = 0;  // 0: none
    int bytesPerFrame = 0;
    // Ogg and AU: libsndfile writes into a pipe, a thread mends the bytes on their way to the
    // output.
    int pipeIn = -1;
    std::thread mender;
    int menderError = 0;

    // Call this only after the pipe's write end is closed. The thread stops when it reads the end
    // of the pipe, and until then join would wait for ever.
    void stopMender() {
        if (mender.joinable()) mender.join();
        if (pipeIn >= 0) ::close(pipeIn);
        pipeIn = -1;
    }
    void closeFile() {
        // Flushes the encoder and, for Ogg and AU, closes the pipe's write end, which lets
        // stopMender return. The null check makes a second call do nothing.
        if (file != nullptr) sf_close(file);
        file = nullptr;
        stopMender();
    }
    // Also runs when the constructor throws after state_ is made, so a started thread is joined;
    // destroying a joinable std::thread would end the program.
    ~State() { closeFile(); }
};

AudioWriter::AudioWriter(const std::string& path, const OutputFormat& format, int rate,
                         int channels, const WriterOptions& options)
    : state_(std::make_unique<State>()), format_(format) {
    State& s = *state_;
    s.channels = channels;
    // Stereo at 24 bits gives 3 * 2 = 6 bytes a frame.
    s.bytesPerFrame = bytesPerSample(format.format) * channels;
    const int major = format.format & SF_FORMAT_TYPEMASK;
    if (!unlimited(format.format)) {
        s.limit = options.sizeLimit;
        // Tested before the output is opened, so a render known to be too long fails without
        // creating anything. Without an expected length, write does the check as the data comes.
        if (options.expectedFrames &&
            *options.expectedFrames * static_cast<uint64_t>(s.bytesPerFrame) > s.limit) {
            throw AudioFileError("cannot write " + inQuotes(path) + ": " + format.container +
                                 " holds at most 4 GiB, and this render needs " +
                                 std::to_string(*options.expectedFrames * s.bytesPerFrame >> 20) +
                                 " MiB; use .wav (RF64), .w64, .caf or .flac");
        }
    }
    s.output = std::make_unique<OutputFile>(path, options.output);
    const std::string& name = s.output->name();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format.format;
    const bool wav = major == SF_FORMAT_WAV;
    // Only info changes to RF64; format_ still says WAV, which messages and finish go by. RF64
    // needs its sizes filled in at the end, so an output that cannot seek stays plain WAV.
    if (wav && s.output->seekable())
        info.format = SF_FORMAT_RF64 | (format.format & SF_FORMAT_SUBMASK);
    int fd = s.output->fd();
    const bool mended = major == SF_FORMAT_OGG || major == SF_FORMAT_AU;
    if (mended) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            throw AudioFileError("cannot write " + inQuotes(name) + ": " + std::strerror(errno));
        }
        s.pipeIn = p[0];
        fd = p[1];
        // Takes State by reference: it sits on the heap behind state_, so its address is fixed,
        // and its destructor joins the thread before the members go.
        s.mender = std::thread([&s, in = p[0], out = s.output->fd(), major] {
            const auto send = [&](std::span<const uint8_t> bytes) {
                // After a failed write this does nothing more, but the loop below goes on emptying
                // the pipe, so libsndfile does not block on a full one or write to a closed one.
                writeAll(out, bytes, s.menderError);
            };
            OggSerialFixer ogg(send);
            AuHeaderFixer au(send);
            StreamFix& fixer = major == SF_FORMAT_OGG ? static_cast<StreamFix&>(ogg) : au;
            uint8_t buffer[65536];
            while (true) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                // 0 means that libsndfile has closed its end of the pipe.
                if (n <= 0) break;
                fixer.add({buffer, static_cast<size_t>(n)});
            }
            fixer.finish();
        });
    }
    // libsndfile closes the pipe end itself but not the output's own descriptor, which finish
    // still needs for patching the headers.
    s.file = sf_open_fd(fd, SFM_WRITE, &info, mended ? SF_TRUE : SF_FALSE);
    if (s.file == nullptr) {
        std::string reason = sf_strerror(nullptr);
        if (mended) ::close(fd);
        s.stopMender();
        // libsndfile's own wording is matched here to add advice that the user can act on.
        if (reason.find("sample rate") != std::string::npos) {
            reason += " (--output-rate converts to one of them)";
        }
        if (!s.output->seekable() && reason.find("pipe") != std::string::npos) {
            reason = format.container +
                     " cannot be written to a pipe or terminal; au, raw, ogg "
                     "or opus can (--container)";
        }
        throw AudioFileError("cannot write " + inQuotes(name) + ": " + reason);
    }
    // The PEAK chunk holds a time stamp, which would make two equal renders differ. It has to be
    // turned off before the first samples are written.
    sf_command(s.file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Quality 7 gives a level of 0.3. Quality 0 gives 1.0, which for MP3 is lowered to 0.95.
    if (options.quality) {
        // libsndfile's compression level runs the other way: 0 is the best quality.
        double level = 1.0 - std::clamp(*options.quality, 0.0, 10.0) / 10.0;
        // LAME refuses the lowest bit rate libsndfile asks for at the higher rates.
        if (major == SF_FORMAT_MPEG) level = std::min(level, 0.95);
        // FLAC is refused here too: libsndfile has a compression level for it, but the level does
        // not change the sound.
        if (!compressed(format.format) ||
            sf_command(s.file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE) {
            throw AudioFileError("cannot write " + inQuotes(name) + ": " + format.container +
                                 " has no lossy codec for --quality (ogg, opus and mp3 do)");
        }
    }
    // A .wav stays WAV below 4 GiB; an .rf64 is RF64 at any length.
    if (wav && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64) {
        sf_command(s.file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    }
    // With float or a compressed codec pcmBits is 0, no quantiser is made, and write passes the
    // floats on undithered.
    if (const int bits = pcmBits(format.format)) s.quantiser.emplace(bits, options.ditherSeed);
}

AudioWriter::~AudioWriter() = default;

void AudioWriter::write(std::span<const float> interleaved) {
    State& s = *state_;
    // The level is measured on the input, before dither and clamping. Exactly 1.0 does not count
    // as over full scale, and a NaN fails both comparisons and so leaves both figures alone.
    for (float v : interleaved) {
        const double m = std::fabs(static_cast<double>(v));
        if (m > level_.peak) level_.peak = m;
        if (m > 1.0) ++level_.overFullScale;
    }
    level_.samples += interleaved.size();
    const auto frames = static_cast<sf_count_t>(interleaved.size() / s.channels);
    const uint64_t bytes = static_cast<uint64_t>(frames) * s.bytesPerFrame;
    // Checked before the block is written, so the data does not pass the limit. A limit of 0 turns
    // the check off.
    if (s.limit != 0 && s.dataBytes + bytes > s.limit) {
        throw AudioFileError("cannot write " + inQuotes(s.output->name()) + ": " +
                             format_.container + " holds at most 4 GiB; use .wav (RF64), .w64, " +
                             ".caf or .flac");
    }
    sf_count_t written = 0;
    if (s.quantiser) {
        // pcm is kept between calls, so blocks of similar size reuse its memory.
        s.quantiser->run(interleaved, s.pcm);
        written = sf_writef_int(s.file, s.pcm.data(), frames);
    } else {
        written = sf_writef_float(s.file, interleaved.data(), frames);
    }
    s.dataBytes += bytes;
    if (written != frames || sf_error(s.file) != SF_ERR_NO_ERROR || s.menderError != 0) {
        // The thread's error comes first, since it is the one that tells what went wrong at the
        // output itself.
        const std::string reason =
            s.menderError != 0 ? std::strerror(s.menderError) : sf_strerror(s.file);
        throw AudioFileError("cannot write " + inQuotes(s.output->name()) + ": " + reason);
    }
}

// Call once, after the last write. A writer destroyed without it closes its encoder but does not
// reach the commit below.
void AudioWriter::finish() {
    State& s = *state_;
    // Copied before the close, because the handle and its error text are gone afterwards.
    const std::string reason = sf_strerror(s.file);
    const bool failed = sf_error(s.file) != SF_ERR_NO_ERROR;
    const int closed = sf_close(s.file);
    // Keeps the destructor of State from closing the handle a second time.
    s.file = nullptr;
    // Must follow the close, which ends the pipe. Once the thread has been joined, all its bytes
    // are written and menderError is final.
    s.stopMender();
    if (failed || closed != 0 || s.menderError != 0) {
        throw AudioFileError("cannot write " + inQuotes(s.output->name()) + ": " +
                             (s.menderError != 0 ? std::strerror(s.menderError) : reason));
    }
    // These patches go through the output's descriptor and have to wait until libsndfile has
    // written its last header, which would overwrite them. A pipe cannot be patched and is left as
    // it was sent.
    if (s.output->seekable()) {
        const int major = format_.format & SF_FORMAT_TYPEMASK;
        if (major == SF_FORMAT_WAV || major == SF_FORMAT_RF64) {
            blankPeakChunk(s.output->fd());
            classicWavFmt(s.output->fd());
        }
        if ((format_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AU) setAuDataSize(s.output->fd());
    }
    // Comes last, so that a failure in any step above throws before the output is committed.
    s.output->commit();
}

void writeAudioFile(const fs::path& path, const Audio& audio, SampleFormat format,
                    uint64_t ditherSeed) {
    // A sample format is passed every time, so a path ending in .ogg or .mp3 throws here instead
    // of being encoded.
    const OutputFormat chosen =
        chooseOutputFormat(path.string(), "", format, audio.rate, audio.channels);
    WriterOptions options;
    options.ditherSeed = ditherSeed;
    // Lets the writer refuse a render that is too long before it opens the output.
    options.expectedFrames = audio.frames();
    AudioWriter writer(path.string(), chosen, audio.rate, audio.channels, options);
    writer.write(audio.samples);
    writer.finish();
}

std::vector<int32_t> quantiseWithDither(const std::vector<float>& samples, int bits,
                                        uint64_t seed) {
    Quantiser quantiser(bits, seed);
    std::vector<int32_t> out;
    quantiser.run(samples, out);
    // Undoes the left alignment: at 16 bits 0x7FFF0000 becomes 32767, and negative codes keep
    // their sign. bits has to be from 1 to 32, or the shift is out of range.
    for (auto& v : out) v >>= 32 - bits;
    return out;
}

}  // namespace kestrovaine::host
