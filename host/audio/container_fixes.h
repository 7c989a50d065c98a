#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kestrovaine::host {

// libsndfile writes a WAV's fmt chunk in the extensible form (or, for float, without the cbSize
// field that non-PCM formats carry), which some readers warn about. Rewrites it in place to the
// classic form (PCM: 16 bytes; float: 18 bytes with cbSize 0), the bytes saved going into the
// JUNK or PAD chunk beside it, so the file keeps its length and its data offset. Leaves any file
// it does not recognise alone; returns whether it changed anything.
bool classicWavFmt(int fd);

// Ogg pages leave libsndfile with a random stream serial number; this rewrites every page to one
// fixed serial (and its checksum), so the same audio gives the same bytes. Takes the stream in
// pieces of any size and hands on whole pages.
class OggSerialFixer {
  public:
    static constexpr uint32_t serial = 0x4b565231;
    explicit OggSerialFixer(std::function<void(std::span<const uint8_t>)> out)
        : out_(std::move(out)) {}
    void add(std::span<const uint8_t> bytes);
    // Whatever is left over (never a whole page) goes out as it is.
    void finish();

  private:
    std::function<void(std::span<const uint8_t>)> out_;
    std::vector<uint8_t> pending_;
};

uint32_t oggChecksum(std::span<const uint8_t> page);

}  // namespace kestrovaine::host
