/*
 * Walks the nested layout of a build-attributes section: a version byte, then vendor sections,
 * then scopes, then tag and value pairs. Separate readers bound the nested levels, so a length is
 * checked against what encloses it before its contents are read. Numbers from the wanted scope
 * land in a map, strings are stepped over, and a malformed part ends the walk with an ImageError.
 */
#include "host/pedal/loader/arm_attributes.h"

#include <cstring>
#include <string>

#include "host/pedal/loader/elf_image.h"

namespace kestrovaine::host {
namespace {

[[noreturn]] void malformed(const std::string& what) {
    throw ImageError(".ARM.attributes: " + what);
}

// Cursor over the bytes from at_ up to end_. Whoever builds one must pass at no greater than end:
// the room left is an unsigned difference and would wrap otherwise.
class Reader {
  public:
    Reader(std::span<const uint8_t> b, size_t at, size_t end) : b_(b), at_(at), end_(end) {}
    bool done() const { return at_ >= end_; }
    size_t at() const { return at_; }
    uint32_t u32() {
        if (end_ - at_ < 4) malformed("a length runs past its end");
        uint32_t v;
        std::memcpy(&v, b_.data() + at_, 4);
        at_ += 4;
        return v;
    }
    // Seven bits per byte, lowest first, with the top bit set while more follow: 0x80 0x01 gives 0
    // + (1 << 7) = 128. Five bytes reach bit 34, hence the 64-bit sum and the range test before
    // narrowing.
    uint32_t uleb() {
        uint64_t v = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            if (at_ >= end_) malformed("a number runs past its end");
            const uint8_t byte = b_[at_++];
            v |= uint64_t{byte & 0x7Fu} << shift;
            if (!(byte & 0x80)) {
                if (v > 0xFFFFFFFF) break;
                return static_cast<uint32_t>(v);
            }
        }
        malformed("a number is longer than 32 bits");
    }
    void skipString() {
        const void* nul = std::memchr(b_.data() + at_, 0, end_ - at_);
        if (nul == nullptr) malformed("a string is not NUL-terminated");
        at_ = static_cast<size_t>(static_cast<const uint8_t*>(nul) - b_.data()) + 1;
    }
    std::string string() {
        const size_t from = at_;
        skipString();
        return std::string(b_.begin() + static_cast<long>(from),
                           b_.begin() + static_cast<long>(at_ - 1));
    }

  private:
    std::span<const uint8_t> b_;
    size_t at_, end_;
};

// Tag_CPU_raw_name, Tag_CPU_name, Tag_conformance and odd tags above 32 carry strings;
// Tag_compatibility a number and a string.
void readAttribute(Reader& r, std::map<uint32_t, uint32_t>& out) {
    const uint32_t tag = r.uleb();
    if (tag == 4 || tag == 5 || tag == 67 || (tag > 32 && tag % 2 == 1)) {
        r.skipString();
    } else if (tag == 32) {
        r.uleb();
        r.skipString();
    } else {
        // A tag that occurs again replaces the earlier value.
        out[tag] = r.uleb();
    }
}

}  // namespace

std::map<uint32_t, uint32_t> readAeabiAttributes(std::span<const uint8_t> section) {
    std::map<uint32_t, uint32_t> out;
    if (section.empty()) return out;
    if (section[0] != 'A') malformed("format version is not 'A'");
    size_t at = 1;
    while (at < section.size()) {
        Reader vendor(section, at, section.size());
        const uint32_t length = vendor.u32();
        // The length counts its own four bytes, so less than 4 is impossible.
        if (length < 4 || length > section.size() - at) malformed("a vendor section overruns it");
        const size_t end = at + length;
        Reader r(section, vendor.at(), end);
        const std::string name = r.string();
        while (name == "aeabi" && !r.done()) {
            const size_t start = r.at();
            const uint32_t scope = r.uleb();
            const uint32_t size = r.u32();
            // The size counts from the scope's tag, so with a one-byte tag it is at least 1 + 4 =
            // 5. This minimum also keeps the loop moving forward.
            if (size < r.at() - start || size > end - start)
                malformed("a scope overruns its section");
            const size_t scopeEnd = start + size;
            if (scope == 1) {
                Reader a(section, r.at(), scopeEnd);
                while (!a.done()) readAttribute(a, out);
            }
            r = Reader(section, scopeEnd, end);
        }
        at = end;
    }
    return out;
}

}  // namespace kestrovaine::host
