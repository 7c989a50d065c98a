/*
 * Repairs audio container headers in two ways. The functions that take a descriptor inspect or
 * patch a file where it lies, checking the layout before they write, while the StreamFix
 * subclasses alter bytes on their way to out_. Those collect input in pending_ until a whole Ogg
 * page or AU header is there, so finish() must follow the last add() or a held tail never goes
 * out. setAuDataSize expects the 28-byte header that AuHeaderFixer makes, and findLyingHeader
 * writes nothing: it describes the replacement bytes for its caller to apply.
 */
#include "host/audio/container_fixes.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace kestrovaine::host {
namespace {

uint32_t le32(const uint8_t* p) {
    // The top byte is widened before its shift: as a promoted int, a value of 0x80 or more would
    // be shifted into the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Each entry is what eight shifts make of one leading byte, most significant bit first. For i = 1
// the bit reaches the top after seven shifts and the eighth folds in the polynomial, so t[1] is
// 0x04c11db7.
constexpr std::array<uint32_t, 256> oggTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04c11db7u : r << 1;
        t[i] = r;
    }
    return t;
}();

using WaveHead = std::array<uint8_t, 512>;

// The first bytes of a WAV or RF64 file, where libsndfile puts every chunk ahead of the data; how
// many were read, or 0 for anything else.
size_t readWaveHead(int fd, WaveHead& head) {
    // pread leaves the descriptor's file position alone. A failed read gives -1, which the test
    // for fewer than 12 bytes also catches.
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 12 ||
        (std::memcmp(head.data(), "RIFF", 4) != 0 && std::memcmp(head.data(), "RF64", 4) != 0) ||
        std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
        return 0;
    }
    return static_cast<size_t>(got);
}

}  // namespace

bool blankPeakChunk(int fd) {
    WaveHead head;
    const size_t got = readWaveHead(fd, head);
    if (got == 0) return false;
    for (size_t at = 12; at + 8 <= got;) {
        const uint32_t size = le32(&head[at + 4]);
        if (std::memcmp(&head[at], "data", 4) == 0) return false;
        if (std::memcmp(&head[at], "PEAK", 4) == 0) {
            if (at + 8 + size > head.size()) return false;
            // The buffer starts zeroed, so one write renames the chunk and wipes its contents,
            // time stamp included. The unchanged size keeps all later chunks where they are.
            std::array<uint8_t, 512> pad{};
            std::memcpy(pad.data(), "PAD ", 4);
            putLe32(&pad[4], size);
            const size_t n = 8 + size;
            return ::pwrite(fd, pad.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
        }
        // An odd-sized chunk is followed by a pad byte its size leaves out: size 5 moves on by 8 +
        // 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return false;
}

bool classicWavFmt(int fd) {
    WaveHead head;
    const size_t got = readWaveHead(fd, head);
    if (got == 0) return false;
    // The chunks ahead of the data: their offsets and sizes.
    struct Chunk {
        size_t at;
        uint32_t size;
    };
    // If the data chunk is not met after at most eight others, end stays 0 and the file is left
    // untouched.
    std::array<Chunk, 8> chunks{};
    size_t count = 0, end = 0;
    int fmt = -1, spare = -1;
    for (size_t at = 12; at + 8 <= got && count < chunks.size();) {
        const uint32_t size = le32(&head[at + 4]);
        if (std::memcmp(&head[at], "data", 4) == 0) {
            end = at;
            break;
        }
        // Odd sizes are refused because the rebuild below writes no pad bytes. A chunk must also
        // lie wholly within the bytes read, since its body is copied from head.
        if ((size & 1) || size > head.size() || at + 8 + size > got) {
            return false;
        }
        if (std::memcmp(&head[at], "fmt ", 4) == 0) fmt = static_cast<int>(count);
        if (spare < 0 &&
            (std::memcmp(&head[at], "JUNK", 4) == 0 || std::memcmp(&head[at], "PAD ", 4) == 0)) {
            spare = static_cast<int>(count);
        }
        chunks[count++] = {at, size};
        at += 8 + size;
    }
    if (end == 0 || fmt < 0 || spare < 0) return false;
    const uint8_t* f = &head[chunks[fmt].at + 8];
    const uint32_t fmtSize = chunks[fmt].size;
    uint16_t tag = static_cast<uint16_t>(f[0] | f[1] << 8);
    // 0xFFFE marks the extensible form, whose real format tag is the first two bytes of the
    // sub-format GUID, 24 bytes into the body.
    if (tag == 0xFFFE) {
        if (fmtSize < 40) return false;
        tag = static_cast<uint16_t>(f[24] | f[25] << 8);
    }
    // 1 is integer PCM and 3 is IEEE float; other formats keep their header.
    if (tag != 1 && tag != 3) return false;
    const uint32_t wanted = tag == 1 ? 16 : 18;
    // Already classic, so a second run over the same file reports no change.
    if (fmtSize == wanted && (f[0] | f[1] << 8) == tag) return false;
    // The spare chunk absorbs the difference. A 40-byte fmt cut to 16 turns a spare of 28 into 52;
    // a float fmt grown from 16 to 18 turns it into 26. The sum is signed so that a spare too
    // small to give two bytes shows up as negative.
    const int64_t spareSize = static_cast<int64_t>(chunks[spare].size) + fmtSize - wanted;
    if (spareSize < 0 || (spareSize & 1)) return false;

    // cbSize 0 follows for float; the rest of the extensible form is dropped.
    std::array<uint8_t, 40> body{};
    std::memcpy(body.data(), f, 16);
    putLe16(body.data(), tag);
    std::array<uint8_t, 512> rebuilt{};
    size_t n = 0;
    // Chunks keep their order. The spare's body is not copied, so it stays zero from the buffer's
    // initialisation.
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* chunk = &head[chunks[i].at];
        const bool isFmt = static_cast<int>(i) == fmt, isSpare = static_cast<int>(i) == spare;
        const uint32_t size = isFmt     ? wanted
                              : isSpare ? static_cast<uint32_t>(spareSize)
                                        : chunks[i].size;
        std::memcpy(&rebuilt[n], chunk, 4);
        putLe32(&rebuilt[n + 4], size);
        if (isFmt) std::memcpy(&rebuilt[n + 8], body.data(), size);
        if (!isFmt && !isSpare) std::memcpy(&rebuilt[n + 8], chunk + 8, size);
        n += 8 + size;
    }
    // The rebuilt chunks must end exactly where the data chunk begins, or the write would overlap
    // it or leave a gap.
    if (n != end - 12) return false;
    return ::pwrite(fd, rebuilt.data(), n, 12) == static_cast<ssize_t>(n);
}

uint32_t oggChecksum(std::span<const uint8_t> page) {
    uint32_t crc = 0;
    for (size_t i = 0; i < page.size(); ++i) {
        // Bytes 22 to 25 hold the checksum itself and count as zero, so the result is the same
        // whatever the field holds at the time.
        const uint8_t byte = i >= 22 && i < 26 ? 0 : page[i];
        crc = (crc << 8) ^ oggTable[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

void OggSerialFixer::add(std::span<const uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    // A page is a 27-byte header, a table of byte 26's length, and a body as long as the table's
    // entries added up. Entries 255 and 10 make 27 + 2 + 265 = 294 bytes. An incomplete page waits
    // in pending_ for the next call.
    while (pending_.size() - at >= 27) {
        uint8_t* page = pending_.data() + at;
        if (std::memcmp(page, "OggS", 4) != 0) {
            // Not a page: nothing to mend, pass everything on.
            out_({page, pending_.size() - at});
            at = pending_.size();
            break;
        }
        const size_t segments = page[26];
        if (pending_.size() - at < 27 + segments) break;
        size_t length = 27 + segments;
        for (size_t s = 0; s < segments; ++s) length += page[27 + s];
        if (pending_.size() - at < length) break;
        // The serial goes in before the checksum is taken, because the checksum covers it.
        putLe32(page + 14, serial);
        putLe32(page + 22, oggChecksum({page, length}));
        out_({page, length});
        at += length;
    }
    // Erased once after the loop: the spans given to out_ point into pending_, and at counts what
    // has been passed on.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void StreamFix::finish() {
    if (!pending_.empty()) out_(pending_);
    pending_.clear();
}

void AuHeaderFixer::add(std::span<const uint8_t> bytes) {
    if (done_) {
        out_(bytes);
        return;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (pending_.size() < 24) return;
    done_ = true;
    const uint8_t* p = pending_.data();
    // Only a header whose big-endian data offset is exactly 24 is rewritten; other input goes
    // through unchanged.
    if (std::memcmp(p, ".snd", 4) == 0 && p[4] == 0 && p[5] == 0 && p[6] == 0 && p[7] == 24) {
        std::vector<uint8_t> head(p, p + 24);
        head[7] = header;
        head.resize(header, 0);
        out_(head);
        out_({p + 24, pending_.size() - 24});
    } else {
        out_(pending_);
    }
    pending_.clear();
}

namespace {

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

std::vector<uint8_t> be32Bytes(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

}  // namespace

std::optional<HeaderMend> findLyingHeader(int fd, uint64_t fileSize) {
    uint8_t head[12];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
    if (std::memcmp(head, ".snd", 4) == 0) {
        const uint32_t offset = be32(head + 4), size = be32(head + 8);
        // All ones is the format's own "unknown": read to the end.
        if (size == 0xFFFFFFFFu || offset < 24 || offset > fileSize ||
            offset + uint64_t{size} <= fileSize)
            return std::nullopt;
        // A 1000-byte file with offset 28 and a claimed size of 5000 really holds 972 bytes. A
        // count that reaches all ones is not offered, as it would read as unknown.
        const uint64_t held = fileSize - offset;
        if (held >= 0xFFFFFFFFu) return std::nullopt;
        return HeaderMend{8, be32Bytes(static_cast<uint32_t>(held)),
                          "its header gives " + std::to_string(size) +
                              " bytes of data, the file holds " + std::to_string(held),
                          true};
    }
    if (std::memcmp(head, "FORM", 4) != 0 ||
        (std::memcmp(head + 8, "AIFF", 4) != 0 && std::memcmp(head + 8, "AIFC", 4) != 0)) {
        return std::nullopt;
    }
    // Sixteen bytes cover a chunk's id and size plus the SSND offset and block size. The 64-bit
    // position keeps a huge chunk size from wrapping the walk back.
    for (uint64_t at = 12; at + 16 <= fileSize;) {
        uint8_t chunk[16];
        if (::pread(fd, chunk, sizeof chunk, static_cast<off_t>(at)) != 16) return std::nullopt;
        const uint32_t size = be32(chunk + 4);
        if (std::memcmp(chunk, "SSND", 4) == 0) {
            const uint32_t offset = be32(chunk + 8);
            if (at + 16 + uint64_t{offset} <= fileSize) return std::nullopt;
            return HeaderMend{at + 8, be32Bytes(0),
                              "its SSND offset of " + std::to_string(offset) +
                                  " bytes runs past the end of the file: read from the chunk's "
                                  "start",
                              false};
        }
        at += 8 + uint64_t{size} + (size & 1);
    }
    return std::nullopt;
}

bool setAuDataSize(int fd) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    uint8_t head[8];
    if (end < static_cast<off_t>(AuHeaderFixer::header) || ::pread(fd, head, 8, 0) != 8 ||
        std::memcmp(head, ".snd", 4) != 0 || head[7] != AuHeaderFixer::header) {
        return false;
    }
    // The size comes from the file's full length, so all audio must be written before this call.
    // From 0xFFFFFFFF up it does not fit and the field is left alone.
    const uint64_t size = static_cast<uint64_t>(end) - AuHeaderFixer::header;
    if (size >= 0xFFFFFFFFu) return false;
    const uint8_t field[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                              static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    return ::pwrite(fd, field, 4, 8) == 4;
}

}  // namespace kestrovaine::host
