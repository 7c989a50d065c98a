#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrovaine::host {

// libsndfile writes a WAV's fmt chunk in the extensible form (or, for float, without the cbSize
// field that non-PCM formats carry), which some readers warn about. Rewrites it in place to the
// classic form (PCM: 16 bytes; float: 18 bytes with cbSize 0), the bytes saved going into the
// first JUNK or PAD chunk ahead of the data, so the file keeps its length and its data offset.
// Works on RIFF and RF64 alike; leaves any file it does not recognise alone and returns whether it
// changed anything.
bool classicWavFmt(int fd);

// Mends a byte stream on its way from libsndfile to the output; takes it in pieces of any size.
class StreamFix {
  public:
    using Out = std::function<void(std::span<const uint8_t>)>;
    explicit StreamFix(Out out) : out_(std::move(out)) {}
    virtual ~StreamFix() = default;
    virtual void add(std::span<const uint8_t> bytes) = 0;
    // Whatever is held back goes out as it is.
    void finish();

  protected:
    Out out_;
    std::vector<uint8_t> pending_;
};

// libsndfile's RF64 writer adds a PEAK chunk, with a time stamp, to float files whatever it is
// told. Turns it into a PAD chunk of the same size, in place, so the same samples give the same
// bytes. Returns whether there was one.
bool blankPeakChunk(int fd);

// Ogg pages leave libsndfile with a random stream serial number; this rewrites every page to one
// fixed serial (and its checksum), so the same audio gives the same bytes. Hands on whole pages.
class OggSerialFixer final : public StreamFix {
  public:
    static constexpr uint32_t serial = 0x4b565231;
    using StreamFix::StreamFix;
    void add(std::span<const uint8_t> bytes) override;
};

// libsndfile's AU header is 24 bytes; readers such as sox expect at least 28 (with the
// annotation field). Moves the data to offset 28 behind four zero bytes.
class AuHeaderFixer final : public StreamFix {
  public:
    static constexpr size_t header = 28;
    using StreamFix::StreamFix;
    void add(std::span<const uint8_t> bytes) override;

  private:
    bool done_ = false;
};

// Writes the data size into a finished AU file's header, which went out with the size unknown.
bool setAuDataSize(int fd);

uint32_t oggChecksum(std::span<const uint8_t> page);

// A header field that points past the end of the file, as an AU data size or an AIFF SSND offset
// can, and the bytes that mend it: libsndfile reads such a file as holding nothing.
struct HeaderMend {
    uint64_t at = 0;             // where the mended bytes go
    std::vector<uint8_t> bytes;  // what the reader is shown there instead
    std::string what;            // the lie, in words
    bool dataShort = false;      // the data claimed run past the end: the file ends early
};

// Looks at an AU or AIFF file of `fileSize` bytes; nothing for any other file or a true header.
std::optional<HeaderMend> findLyingHeader(int fd, uint64_t fileSize);

}  // namespace kestrovaine::host
