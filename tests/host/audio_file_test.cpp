/*
 * Exercises reading, writing, dithering and resampling against real files in temporary folders. A
 * deterministic signal from ramp goes out through writeAudioFile or a hand-driven AudioWriter and
 * comes back through readAudioFile or bytesOf, so a test can compare samples, bytes or folder
 * contents. AudioWriter needs finish, and OutputFile needs commit, before the output changes;
 * several tests rely on destruction without either leaving nothing behind. Sox serves as a second
 * reader where it is installed, and the output tests also lean on POSIX modes, locks, fork and
 * signals.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include "host/audio/audio_file.h"
#include "host/audio/container_fixes.h"
#include "host/audio/resample.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace kestrovaine::host;
using kestrovaine::testing::TempFolder;

// Fills interleaved samples with a sine of a scrambled phase, i * i modulo 100003, so neighbours
// differ widely while two calls with the same arguments agree exactly. The 1.5 amplitude goes past
// full scale on purpose; tests that write PCM and compare levels scale it down first.
Audio ramp(int rate, int channels, size_t frames) {
    Audio a{rate, channels, std::vector<float>(frames * channels)};
    for (size_t i = 0; i < a.samples.size(); ++i) {
        a.samples[i] = 1.5f * std::sin(0.001f * static_cast<float>(i * i % 100003));
    }
    return a;
}

TEST(AudioFile, FloatWavKeepsEverySampleEvenAboveFullScale) {
    TempFolder folder;
    const Audio a = ramp(44100, 3, 1000);
    writeAudioFile(folder / "a.wav", a, SampleFormat::float32);
    const Audio b = readAudioFile(folder / "a.wav");
    EXPECT_EQ(b.rate, 44100);
    EXPECT_EQ(b.channels, 3);
    // Exact equality is fair here because float32 in and float32 out needs no rounding, clipping
    // or dither.
    EXPECT_EQ(b.samples, a.samples);
    // The single name also shows that no temporary is left beside the finished file.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"a.wav"});
}

TEST(AudioFile, PcmContainersRoundTripWithinADitherStep) {
    struct Case {
        const char* name;
        SampleFormat format;
        int bits;
    };
    for (const Case c :
         {Case{"a.wav", SampleFormat::pcm16, 16}, Case{"b.flac", SampleFormat::pcm24, 24},
          Case{"c.aiff", SampleFormat::pcm16, 16}}) {
        TempFolder folder;
        Audio a = ramp(48000, 2, 2000);
        // Brings the peak from 1.5 to 0.9, since clipping at full scale would swamp the error
        // being measured.
        for (auto& v : a.samples) v *= 0.6f;
        writeAudioFile(folder / c.name, a, c.format);
        const Audio b = readAudioFile(folder / c.name);
        ASSERT_EQ(b.samples.size(), a.samples.size()) << c.name;
        // One quantiser step on the -1 to 1 scale: 2^-15 for 16 bits, 2^-23 for 24. Triangular
        // dither moves a value by up to one step and rounding by up to half, which gives the 1.5
        // steps allowed below.
        const double step = std::ldexp(1.0, 1 - c.bits);
        for (size_t i = 0; i < a.samples.size(); ++i) {
            ASSERT_LE(std::fabs(b.samples[i] - a.samples[i]), 1.5 * step) << c.name << " " << i;
        }
    }
}

TEST(AudioFile, DitherIsTpdfUnbiasedAndRepeatable) {
    // A quarter of a 16-bit step. Plain rounding would turn every sample into 0, so a mean near
    // 0.25 can come only from the dither.
    const std::vector<float> constant(200000, static_cast<float>(0.25 / 32768));
    const auto q = quantiseWithDither(constant, 16, 7);
    EXPECT_EQ(q, quantiseWithDither(constant, 16, 7));
    // The last argument seeds the dither: 7 twice must match exactly, 8 must differ.
    EXPECT_NE(q, quantiseWithDither(constant, 16, 8));
    double sum = 0;
    for (int32_t v : q) {
        ASSERT_GE(v, -1);
        ASSERT_LE(v, 2);
        sum += v;
    }
    EXPECT_NEAR(sum / q.size(), 0.25, 0.01);
    const auto clipped = quantiseWithDither({2.0f, -2.0f, NAN}, 16, 1);
    // Out-of-range input stops at the ends of the 16-bit range instead of wrapping, and NaN
    // becomes 0. Dither cannot disturb the first two, as 2.0 lies far beyond the limit.
    EXPECT_EQ(clipped, (std::vector<int32_t>{32767, -32768, 0}));
}

TEST(AudioFile, FailedWriteLeavesNothing) {
    TempFolder folder;
    // FLAC holds integer samples, so asking for float32 must fail, and without an empty a.flac
    // appearing.
    EXPECT_THROW(writeAudioFile(folder / "a.flac", ramp(48000, 1, 10), SampleFormat::float32),
                 AudioFileError);
    EXPECT_THROW(
        writeAudioFile(folder / "missing" / "a.wav", ramp(48000, 1, 10), SampleFormat::float32),
        AudioFileError);
    EXPECT_TRUE(folder.names().empty());
}

TEST(AudioFile, ReadErrorsSayWhatIsWrong) {
    TempFolder folder;
    std::ofstream(folder / "text.wav") << "not audio at all";
    std::filesystem::create_directory(folder / "dir.wav");
    // Pairs of file name and the fragment its error must contain. The directory carries a .wav
    // name to show that the kind of file is checked, not just its extension.
    const std::pair<std::string, std::string> cases[] = {
        {"none.wav", "does not exist"},
        {"dir.wav", "not a regular file"},
        {"text.wav", "not an audio format"},
    };
    for (const auto& [name, message] : cases) {
        try {
            readAudioFile(folder / name);
            // Reached when no exception came; the failure is recorded and the remaining cases
            // still run.
            ADD_FAILURE() << name;
        } catch (const AudioFileError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(Resample, KeepsLengthLevelAndTiming) {
    for (const auto& [from, to] :
         {std::pair{44100.0, 48000.0}, std::pair{48000.0, 96000.0}, std::pair{96000.0, 44100.0}}) {
        const size_t n = static_cast<size_t>(from);
        std::vector<float> sine(n);
        constexpr double f = 1000;
        for (size_t i = 0; i < n; ++i) {
            sine[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * i / from));
        }
        const auto out = resample(sine, from, to);
        // One second of input must give one second of output: 44100 frames become 48000, and 96000
        // become 44100.
        ASSERT_EQ(out.size(), static_cast<size_t>(std::llround(n * to / from)));
        // Away from the ends the converted sine is the same sine, on time.
        double worst = 0;
        // Only the middle half is compared, because near the ends the filter reaches past the
        // signal. Checking against a sine at the output rate catches a delay as well as a level
        // error: a shift of one frame would far exceed 1e-4.
        for (size_t i = out.size() / 4; i < 3 * out.size() / 4; ++i) {
            const double expected = 0.5 * std::sin(2 * std::numbers::pi * f * i / to);
            worst = std::max(worst, std::fabs(out[i] - expected));
        }
        EXPECT_LT(worst, 1e-4) << from << " -> " << to;
    }
}

}  // namespace

namespace formats {

using namespace kestrovaine::host;
using kestrovaine::testing::TempFolder;

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What sox says on reading the file, warnings included; empty when it is content.
std::string soxComplaints(const std::filesystem::path& path) {
    // The -n output makes sox read without producing a file, and 2>&1 brings its warnings into the
    // pipe. The single quotes keep spaces in the path from splitting it.
    const std::string command = "sox '" + path.string() + "' -n 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string said;
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
    // A pipe that failed to open yields an empty string, the same answer as a contented sox, so
    // callers ask haveSox first.
    if (pipe != nullptr) ::pclose(pipe);
    return said;
}

// The shell's exit status is 0 only when sox could be run, which lets the tests go on without it.
bool haveSox() {
    return std::system("sox --version >/dev/null 2>&1") == 0;
}

TEST(OutputFormats, EachExtensionGetsItsContainerAndAUsualEncoding) {
    const struct {
        const char* name;
        // An empty optional asks for the container's own default encoding, such as float for WAV
        // and 24-bit PCM for FLAC.
        std::optional<SampleFormat> sample;
        const char* description;
    } cases[] = {
        {"a.wav", {}, "wav, 32-bit float"}, {"a.WAV", SampleFormat::pcm16, "wav, 16-bit PCM"},
        {"a.flac", {}, "flac, 24-bit PCM"}, {"a.flac", SampleFormat::pcm16, "flac, 16-bit PCM"},
        {"a.aif", {}, "aif, 32-bit float"}, {"a.aiff", SampleFormat::pcm24, "aiff, 24-bit PCM"},
        {"a.caf", {}, "caf, 32-bit float"}, {"a.w64", {}, "w64, 32-bit float"},
        {"a.ogg", {}, "ogg, Vorbis"},       {"a.opus", {}, "opus, Opus"},
        {"-", {}, "au, 32-bit float"},
    };
    for (const auto& c : cases) {
        // The extension is matched without regard to case, a.WAV giving wav, and "-" selects au.
        EXPECT_EQ(chooseOutputFormat(c.name, "", c.sample, 48000, 2).describe(), c.description)
            << c.name;
    }
    // A format named outright wins over the extension, so take.bin becomes CAF. It wins even when
    // unknown: "nonsense" below throws although a.wav alone would do.
    EXPECT_EQ(chooseOutputFormat("take.bin", "caf", {}, 48000, 2).describe(), "caf, 32-bit float");
    EXPECT_THROW(chooseOutputFormat("a.xyz", "", {}, 48000, 2), UnknownContainer);
    EXPECT_THROW(chooseOutputFormat("noextension", "", {}, 48000, 2), UnknownContainer);
    EXPECT_THROW(chooseOutputFormat("a.wav", "nonsense", {}, 48000, 2), UnknownContainer);
    // The container is known here but cannot hold the requested samples, hence the general
    // AudioFileError and not UnknownContainer.
    EXPECT_THROW(chooseOutputFormat("a.ogg", "", SampleFormat::pcm16, 48000, 2), AudioFileError);
    EXPECT_THROW(chooseOutputFormat("a.flac", "", SampleFormat::float32, 48000, 2), AudioFileError);
}

// The same samples give the same bytes, in every container, and sox reads them without a word.
TEST(OutputFormats, BytesAreReproducibleAndReadersAreContent) {
    const Audio a = ramp(48000, 2, 30000);
    Audio quiet = a;
    // Halving takes the peak from 1.5 to 0.75, so the integer formats do not clip.
    for (auto& v : quiet.samples) v *= 0.5f;
    const struct {
        const char* name;
        std::optional<SampleFormat> sample;
    } cases[] = {
        {"f.wav", SampleFormat::float32},
        {"p.wav", SampleFormat::pcm16},
        {"q.wav", SampleFormat::pcm24},
        {"a.flac", {}},
        {"a.aiff", {}},
        {"a.caf", {}},
        {"a.w64", {}},
        {"a.ogg", {}},
        {"a.opus", {}},
        {"a.au", {}},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        std::string first;
        for (int run = 0; run < 2; ++run) {
            const auto path = folder / c.name;
            const OutputFormat format = chooseOutputFormat(path, "", c.sample, 48000, 2);
            AudioWriter writer(path, format, 48000, 2);
            // In uneven pieces, as a render hands them over.
            for (size_t at = 0; at < quiet.samples.size();) {
                // 777 stereo frames, 1554 floats, at a time. The 60000 floats make 38 full pieces
                // and a last one of 948, so no piece splits a frame.
                const size_t n = std::min<size_t>(2 * 777, quiet.samples.size() - at);
                writer.write({quiet.samples.data() + at, n});
                at += n;
            }
            writer.finish();
            // Both runs write the same path, so the first run's bytes must be kept before the
            // second replaces them; the second run thereby also covers overwriting.
            if (run == 0)
                first = bytesOf(path);
            else
                EXPECT_EQ(bytesOf(path), first) << c.name;
        }
        // A time-stamped chunk would make the bytes differ only across a second's edge.
        EXPECT_EQ(first.substr(0, 512).find("PEAK"), std::string::npos) << c.name;
        // Holds for the lossy containers too: codec padding must not show in the frame count.
        EXPECT_EQ(readAudioFile(folder / c.name).frames(), a.frames()) << c.name;
        // Opus is left out of the sox check, while its bytes and length are still tested above.
        if (haveSox() && std::string(c.name).find(".opus") == std::string::npos) {
            EXPECT_EQ(soxComplaints(folder / c.name), "") << c.name;
        }
    }
    // Float WAV through the writer keeps every sample.
    EXPECT_EQ(readAudioFile(folder / "f.wav").samples, quiet.samples);
}

// An RF64 file as libsndfile writes one past 4 GiB: extensible float fmt, a time-stamped PEAK.
TEST(OutputFormats, AnRf64HeaderLosesItsPeakChunkAndGetsTheClassicFmt) {
    std::string h;
    // Emits the low byte first whatever the host's byte order, as RIFF fields require.
    const auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>(v >> (8 * i));
    };
    const auto u64 = [&](uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    };
    const std::vector<float> samples = {0.25f, -0.5f, 0.125f, 0.75f};
    const uint32_t dataBytes = 4 * samples.size();
    h += "RF64";
    // All ones in a 32-bit size sends the reader to the 64-bit sizes in ds64. The data chunk does
    // the same further down, which lets a tiny file take the path of a huge one.
    u32(0xFFFFFFFF);
    h += "WAVEds64";
    u32(28);
    // Everything after the first eight bytes: 4 for WAVE, 36 for ds64, 48 for fmt and 32 for PEAK,
    // each with its 8-byte chunk header, then 8 for the data header and the 16 bytes of samples.
    u64(4 + 36 + 48 + 32 + 8 + dataBytes);
    u64(dataBytes);
    // Two frames, as the four samples are stereo.
    u64(2);
    u32(0);
    h += "fmt ";
    u32(40);
    // Several of these words carry two 16-bit fields, the low half coming first in the file:
    // 0x0002FFFE stores the format tag and then 2 channels.
    u32(0x0002FFFE), u32(48000), u32(48000 * 8), u32(0x00200008), u32(0x00200016), u32(3);
    h += std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    h += "PEAK";
    u32(24);
    h += std::string(24, '\x7f');
    h += "data";
    u32(0xFFFFFFFF);
    h.append(reinterpret_cast<const char*>(samples.data()), dataBytes);
    TempFolder folder;
    const auto path = folder / "big.wav";
    std::ofstream(path, std::ios::binary) << h;
    // Proves that the handmade header is readable before the edits, so a later mismatch must come
    // from them.
    ASSERT_EQ(readAudioFile(path).samples, samples);

    const int fd = ::open(path.c_str(), O_RDWR);
    EXPECT_TRUE(blankPeakChunk(fd));
    EXPECT_TRUE(classicWavFmt(fd));
    // The second call finds nothing left to change and says so, so the edit can be repeated
    // without harm.
    EXPECT_FALSE(classicWavFmt(fd));
    ::close(fd);
    const std::string after = bytesOf(path);
    EXPECT_EQ(after.size(), h.size());
    EXPECT_EQ(after.find("PEAK"), std::string::npos);
    // Both edits work in place. File size and data offset must stay put, since moving the samples
    // of a file past 4 GiB would mean rewriting it.
    EXPECT_EQ(after.find("data"), h.find("data"));
    const auto fmt = after.find("fmt ");
    // The chunk size, low byte first, is now 18 where it was 40, and the format tag is the plain 3
    // for float.
    EXPECT_EQ(after.substr(fmt + 4, 6), std::string("\x12\x00\x00\x00\x03\x00", 6));
    EXPECT_EQ(readAudioFile(path).samples, samples);
    if (haveSox()) {
        EXPECT_EQ(soxComplaints(path), "");
    }
}

TEST(OutputFormats, AContainerWithThirtyTwoBitSizesIsNeverOverfilled) {
    TempFolder folder;
    const Audio a = ramp(48000, 1, 1000);
    const OutputFormat aiff = chooseOutputFormat("a.aiff", "", {}, 48000, 1);
    WriterOptions small;
    // Room for 1500 frames of 4 bytes, which stands in for the real limit so the test needs no
    // huge file. The 2000 expected frames would take 8000 bytes against 6000.
    small.sizeLimit = 4 * 1500;
    small.expectedFrames = 2000;
    // Refused before anything is made when the input's length says so...
    EXPECT_THROW(AudioWriter((folder / "a.aiff").string(), aiff, 48000, 1, small), AudioFileError);
    EXPECT_TRUE(folder.names().empty());
    // ...and before the block that would pass the limit otherwise.
    small.expectedFrames.reset();
    {
        AudioWriter writer((folder / "a.aiff").string(), aiff, 48000, 1, small);
        // The first 1000 frames take 4000 bytes and fit; another 1000 would reach 8000, so the
        // second write must throw.
        writer.write(a.samples);
        try {
            writer.write(a.samples);
            ADD_FAILURE();
        } catch (const AudioFileError& e) {
            EXPECT_NE(std::string(e.what()).find("at most 4 GiB"), std::string::npos);
        }
    }
    // The writer was destroyed without finish after a block was accepted, and that block must not
    // survive as a partial file.
    EXPECT_TRUE(folder.names().empty());
    // WAV has no such limit: it becomes RF64 when it must, and stays WAV otherwise.
    const OutputFormat wav = chooseOutputFormat("a.wav", "", {}, 48000, 1);
    // Uses the same small limit, yet 8000 bytes go through and the file still begins with RIFF.
    AudioWriter writer((folder / "a.wav").string(), wav, 48000, 1, small);
    writer.write(a.samples);
    writer.write(a.samples);
    writer.finish();
    EXPECT_EQ(bytesOf(folder / "a.wav").substr(0, 4), "RIFF");
}

TEST(OutputFile, SymlinksAreWrittenThroughAndSpecialFilesDirectly) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "real");
    std::ofstream(folder / "real" / "old.wav") << "old";
    // A relative target, resolved from the folder that holds the link. The next link is absolute
    // and points at a file that does not exist yet.
    std::filesystem::create_symlink("real/old.wav", folder / "link.wav");
    std::filesystem::create_symlink(folder / "real" / "new.wav", folder / "dangling.wav");
    const Audio a = ramp(48000, 1, 100);
    writeAudioFile(folder / "link.wav", a, SampleFormat::float32);
    writeAudioFile(folder / "dangling.wav", a, SampleFormat::float32);
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.wav"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "dangling.wav"));
    EXPECT_EQ(readAudioFile(folder / "real" / "old.wav").samples, a.samples);
    EXPECT_EQ(readAudioFile(folder / "real" / "new.wav").samples, a.samples);
    // The folder real and the two links: a temporary left beside a link would make a fourth.
    EXPECT_EQ(folder.names().size(), 3u);

    // A device is written, not replaced.
    writeAudioFile("/dev/null", a, SampleFormat::pcm16);
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

    // An unfinished output leaves nothing, wherever the link points.
    {
        // Goes out of scope without finish, so the target must keep its earlier samples.
        AudioWriter writer((folder / "link.wav").string(),
                           chooseOutputFormat("x.wav", "", {}, 48000, 1), 48000, 1);
        writer.write(a.samples);
    }
    EXPECT_EQ(readAudioFile(folder / "real" / "old.wav").samples, a.samples);
    size_t inReal = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder / "real"))
        ++inReal;
    // Just old.wav and new.wav. The count is taken in the target's folder, where a temporary for a
    // linked output could be left.
    EXPECT_EQ(inReal, 2u);
}

// Passing unnamed as false forces the named temporary, the path taken where a folder refuses
// unnamed files. The tests need it to reach that code on any file system.
OutputFileOptions outputOptions(bool force, bool noOverwrite, bool unnamed = true) {
    OutputFileOptions o;
    o.force = force;
    o.noOverwrite = noOverwrite;
    o.unnamedTemporary = unnamed;
    return o;
}

// An existing file is replaced only as its write bits and the options allow, keeping its mode;
// root too is held to the write bits.
TEST(OutputFile, ReplacesOnlyWhatTheWriteBitsAndOptionsAllow) {
    const Audio a = ramp(48000, 1, 100);
    const struct {
        mode_t mode;
        OutputFileOptions options;
        bool replaced;
        const char* message;
    } cases[] = {
        {0644, outputOptions(false, false), true, ""},
        {0444, outputOptions(false, false), false,
         "write-protected: not replaced (--force replaces it)"},
        {0444, outputOptions(true, false), true, ""},
        {0644, outputOptions(false, true), false, "exists: not replaced (--no-overwrite)"},
        {0644, outputOptions(false, false, false), true, ""},
        {0400, outputOptions(false, false, false), false, "write-protected"},
    };
    for (const auto& c : cases) {
        // Each case runs directly and through a link; the mode that counts is the target's, not
        // the link's.
        for (bool link : {false, true}) {
            TempFolder folder;
            std::ofstream(folder / "old.wav") << "old";
            ::chmod((folder / "old.wav").c_str(), c.mode);
            if (link) std::filesystem::create_symlink("old.wav", folder / "link.wav");
            const auto path = folder / (link ? "link.wav" : "old.wav");
            WriterOptions options;
            options.output = c.options;
            std::string error;
            try {
                AudioWriter writer(path.string(), chooseOutputFormat("x.wav", "", {}, 48000, 1),
                                   48000, 1, options);
                writer.write(a.samples);
                writer.finish();
            } catch (const AudioFileError& e) {
                error = e.what();
            }
            EXPECT_EQ(bytesOf(folder / "old.wav") != "old", c.replaced) << c.mode << error;
            // Cases that succeed carry an empty message, which is found in any text, so for them
            // the replaced flag above is the real check.
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            struct stat status {};
            ::stat((folder / "old.wav").c_str(), &status);
            // The mode set before must survive, including read-only 0444 when force replaced the
            // file.
            EXPECT_EQ(status.st_mode & 0777, c.mode);
            // One name, or two with the link, whether the write succeeded or was refused.
            EXPECT_EQ(folder.names().size(), link ? 2u : 1u) << c.mode << c.message;
        }
    }
    TempFolder folder;
    std::ofstream(folder / "old.wav") << "old";
    ::chmod((folder / "old.wav").c_str(), 0600);
    const auto unnamed = (folder / "new.wav").string();
    // Two outputs are open together: one for a name that is still free, under noOverwrite, and one
    // for an existing file.
    OutputFile fresh(unnamed, outputOptions(false, true));
    OutputFile replacing((folder / "old.wav").string());
    EXPECT_TRUE(fresh.temporary());
    EXPECT_TRUE(fresh.temporaryName().empty()) << "this folder takes unnamed files";
    // Just old.wav is listed, as an unnamed temporary has no directory entry.
    EXPECT_EQ(folder.names().size(), 1u);
    // A name taken while the render ran is not replaced under --no-overwrite.
    std::ofstream(unnamed) << "meanwhile";
    // The name was free at opening, so the refusal has to happen at commit; a check made only at
    // the start would overwrite "meanwhile".
    EXPECT_THROW(fresh.commit(), AudioFileError);
    EXPECT_EQ(bytesOf(unnamed), "meanwhile");
    replacing.commit();
    // Nothing was written before commit, so the replacement is empty, yet it takes over the 0600
    // mode of the old file.
    EXPECT_EQ(bytesOf(folder / "old.wav"), "");
    struct stat status {};
    ::stat((folder / "old.wav").c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.names().size(), 2u);
}

// A named temporary whose writer is gone is removed when its output is next opened; one whose
// writer still holds it, one just made, another output's and any other name are kept.
TEST(OutputFile, StaleNamedTemporariesOfTheSameOutputAreRemoved) {
    TempFolder folder;
    const auto old = [&](const std::string& name) {
        std::ofstream(folder / name) << "left";
        // Sets the modification time one minute back and leaves the access time alone. Without
        // this, the files would count as just made and be kept.
        const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
        ::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0);
    };
    old(".out.wav.kestrovaine-Ab3dE9");
    old(".out.wav.kestrovaine-Held00");
    old(".other.wav.kestrovaine-Ab3dE9");
    old(".out.wav.Ab3dE9");
    // Eight characters after the dash where a real temporary has six, so the name does not match
    // the pattern and stays despite its age.
    old(".out.wav.kestrovaine-toolong1");
    std::ofstream(folder / ".out.wav.kestrovaine-Fresh0") << "just made";
    const int held = ::open((folder / ".out.wav.kestrovaine-Held00").c_str(), O_RDONLY);
    // Plays a living writer. A flock belongs to the open file description, so even within one
    // process it blocks a lock tried through another open.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    {
        OutputFile output((folder / "out.wav").string(), outputOptions(false, false, false));
        const std::string name = std::filesystem::path(output.temporaryName()).filename().string();
        // Drops the six random characters, leaving the prefix that ties a temporary to its output.
        EXPECT_EQ(name.substr(0, name.size() - 6), ".out.wav.kestrovaine-");
        // Its own temporary is locked from the start: another run would keep it.
        const int fd = ::open(output.temporaryName().c_str(), O_RDONLY);
        // LOCK_NB makes the attempt fail at once; a blocking call would wait for a lock that this
        // same thread holds.
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }
    ::close(held);
    auto names = folder.names();
    std::sort(names.begin(), names.end());
    // Only the old, unlocked temporary of out.wav is gone. The output itself was never committed,
    // so neither out.wav nor its own temporary appears.
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  ".other.wav.kestrovaine-Ab3dE9", ".out.wav.Ab3dE9", ".out.wav.kestrovaine-Fresh0",
                  ".out.wav.kestrovaine-Held00", ".out.wav.kestrovaine-toolong1"}));
}

// Where the folder refuses unnamed files: a signal removes the named temporary and the process
// dies of it; one a SIGKILL left is removed by the next writer of that output.
TEST(OutputFile, ANamedTemporaryGoesWithASignalOrWithTheNextWriter) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        TempFolder folder;
        // Carries one byte from the child once its temporary exists; a signal sent sooner could
        // arrive before there is anything to clean up.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // The child holds the output open and waits in pause, so the signal meets a live
            // temporary.
            OutputFile output((folder / "out.wav").string(), outputOptions(false, false, false));
            ::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        EXPECT_EQ(folder.names().size(), 1u);
        ::kill(child, sig);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The parent must see death by the same signal, not a normal exit, so a shell or script
        // can tell that the run was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        if (sig == SIGKILL) {
            // SIGKILL cannot be caught, so the temporary stays and the dead process's lock is gone
            // with it.
            ASSERT_EQ(folder.names().size(), 1u);
            const auto left = folder / folder.names().front();
            // Made old by hand, because the next writer keeps a fresh temporary even when it is
            // unlocked.
            const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
            ::utimensat(AT_FDCWD, left.c_str(), times, 0);
            OutputFile next((folder / "out.wav").string(), outputOptions(false, false, false));
            EXPECT_FALSE(std::filesystem::exists(left));
        } else {
            EXPECT_TRUE(folder.names().empty()) << sig;
        }
    }
}

TEST(AudioReader, AShortFileIsToldAndClaimsAreNeverAllocated) {
    TempFolder folder;
    const Audio a = ramp(48000, 2, 48000);
    writeAudioFile(folder / "full.wav", a, SampleFormat::pcm16);
    writeAudioFile(folder / "full.flac", a, SampleFormat::pcm16);
    for (const char* name : {"full.wav", "full.flac"}) {
        const std::string bytes = bytesOf(folder / name);
        const auto cut = folder / (std::string("cut-") + name);
        // Keeps the header and its promise of 48000 frames but only a third of the bytes.
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
        AudioReader reader(cut.string());
        std::vector<float> block(8192);
        // Reads until 0, as endedEarly is asked once the stream has run out. The reader itself
        // does not throw; readAudioFile below turns the same shortage into an error.
        while (reader.read(block) != 0) {
        }
        ASSERT_TRUE(reader.endedEarly()) << name;
        EXPECT_LT(reader.framesRead(), 48000u / 2) << name;
        EXPECT_THROW(readAudioFile(cut), AudioFileError);
    }
    // A 44-byte header that claims 2^31 frames, and one at 1 Hz.
    std::string header = bytesOf(folder / "full.wav").substr(0, 256);
    const auto data = header.find("data");
    ASSERT_NE(data, std::string::npos);
    // Read low byte first, the size is 2^31 bytes, or 2^29 frames at 4 bytes each, while "abcd"
    // supplies just one frame. The reader must work from a fixed block and not allocate by the
    // claim.
    std::string huge = header.substr(0, data + 4) + std::string("\x00\x00\x00\x80", 4) + "abcd";
    std::ofstream(folder / "huge.wav", std::ios::binary) << huge;
    AudioReader reader((folder / "huge.wav").string());
    std::vector<float> block(8192);
    while (reader.read(block) != 0) {
    }
    EXPECT_TRUE(reader.endedEarly());
    std::string slow = bytesOf(folder / "full.wav");
    // The sample rate lies 12 bytes past the start of the chunk name: 4 for the name, 4 for the
    // size, 2 for the format tag and 2 for the channels.
    const auto rate = slow.find("fmt ") + 12;
    slow[rate] = 1, slow[rate + 1] = 0, slow[rate + 2] = 0, slow[rate + 3] = 0;
    std::ofstream(folder / "slow.wav", std::ios::binary) << slow;
    try {
        // The rate is checked in the constructor, before a caller could size a resampler by it.
        AudioReader r((folder / "slow.wav").string());
        ADD_FAILURE();
    } catch (const AudioFileError& e) {
        EXPECT_NE(std::string(e.what()).find("1 Hz is outside 1000-768000"), std::string::npos)
            << e.what();
    }
}

TEST(Resample, InPiecesEqualsAllAtOnce) {
    std::vector<float> x(30011);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.0123f * i) * 0.7f;
    for (const auto& [from, to] :
         {std::pair{44100.0, 48000.0}, std::pair{48000.0, 44100.0}, std::pair{8000.0, 48000.0}}) {
        const auto whole = resample(x, from, to);
        // From one sample at a time up to 100000, more than the 30011 there are, which makes a
        // single push.
        for (size_t piece : {1u, 64u, 4096u, 100000u}) {
            Resampler r(from, to);
            std::vector<float> out;
            for (size_t at = 0; at < x.size(); at += piece) {
                r.push({x.data() + at, std::min(piece, x.size() - at)}, out);
            }
            r.flush(out);
            // Brings the streamed result to the length resample returns, by cutting or by adding
            // zeros, before the comparison.
            out.resize(whole.size(), 0.0f);
            // Bit-for-bit equality: the position in the signal must carry over between pushes
            // without any rounding that depends on the piece size.
            EXPECT_EQ(out, whole) << from << " -> " << to << " in pieces of " << piece;
        }
    }
}

}  // namespace formats
