#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Hand-made faults in a real image, written with the image's own header positions found
// independently of the loader: the hostile inputs the loader and inspect must refuse.

namespace kestrovaine::testing {

inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    std::memcpy(b.data() + at, &v, 2);
}

// Positions of the headers in the real image.
struct Layout {
    explicit Layout(const std::vector<uint8_t>& b) : bytes(b) {
        phoff = get32(b, 28);
        shoff = get32(b, 32);
        shnum = get16(b, 48);
        const size_t shstr = shoff + 40 * get16(b, 50);
        for (size_t i = 0; i < shnum; ++i) {
            const char* name = reinterpret_cast<const char*>(b.data() + get32(b, shstr + 16) +
                                                             get32(b, shoff + 40 * i));
            names.emplace_back(name);
        }
    }
    size_t section(const std::string& name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return shoff + 40 * i;
        ADD_FAILURE() << "no section " << name;
        return 0;
    }
    size_t contents(const std::string& name) const { return get32(bytes, section(name) + 16); }
    // The program header of the segment that loads at a region's link address.
    size_t segment(const std::string& region) const {
        const uint32_t address = get32(bytes, section(region) + 12);
        for (size_t i = 0, n = get16(bytes, 44); i < n; ++i)
            if (get32(bytes, phoff + 32 * i) == 1 && get32(bytes, phoff + 32 * i + 8) == address)
                return phoff + 32 * i;
        ADD_FAILURE() << "no segment for " << region;
        return 0;
    }
    size_t symbolIndex(const std::string& name) const {
        const size_t symtab = section(".symtab");
        const size_t strtab = contents(".strtab");
        const size_t count = get32(bytes, symtab + 20) / 16;
        for (size_t i = 1; i < count; ++i) {
            const size_t e = get32(bytes, symtab + 16) + 16 * i;
            if (name == reinterpret_cast<const char*>(bytes.data() + strtab + get32(bytes, e)))
                return i;
        }
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    // The first relocation of ER_IROM of the given type.
    size_t relocation(uint32_t type) const {
        const size_t rel = section(".relER_IROM");
        for (size_t at = get32(bytes, rel + 16), end = at + get32(bytes, rel + 20); at < end;
             at += 8)
            if ((get32(bytes, at + 4) & 0xFF) == type) return at;
        ADD_FAILURE() << "no relocation of type " << type;
        return 0;
    }
    const std::vector<uint8_t>& bytes;
    size_t phoff = 0, shoff = 0, shnum = 0;
    std::vector<std::string> names;
};

// A region's size in both its section and its segment header, so that the two still agree.
inline void resizeRegion(std::vector<uint8_t>& b, const Layout& l, const std::string& region,
                         uint32_t size) {
    const size_t segment = l.segment(region);
    put32(b, l.section(region) + 20, size);
    if (get32(b, segment + 16) != 0) put32(b, segment + 16, size);
    put32(b, segment + 20, size);
}

// A region grown to `size` bytes. Its file bytes, if it has any, move to the end of the file,
// followed by zeros up to the new size, so that they overlap no other region's.
inline void enlargeRegion(std::vector<uint8_t>& b, const Layout& l, const std::string& region,
                          uint32_t size) {
    const size_t segment = l.segment(region);
    const uint32_t fileSize = get32(b, segment + 16);
    resizeRegion(b, l, region, size);
    if (fileSize == 0) return;
    const size_t from = get32(b, segment + 4);
    const size_t to = (b.size() + 0xFFFF) / 0x10000 * 0x10000;
    b.resize(to + size);
    std::memcpy(b.data() + to, b.data() + from, fileSize);
    put32(b, segment + 4, static_cast<uint32_t>(to));
    put32(b, l.section(region) + 16, static_cast<uint32_t>(to));
}

// The value of a symbol: its link address, with bit 0 set on a Thumb function.
inline uint32_t symbolValue(const std::vector<uint8_t>& b, const Layout& l,
                            const std::string& name) {
    return get32(b, get32(b, l.section(".symtab") + 16) + 16 * l.symbolIndex(name) + 4);
}

// The descriptor's entry word at `offset` and its relocation pointed at another symbol.
inline void pointEntryAt(std::vector<uint8_t>& b, const Layout& l, uint32_t offset,
                         const std::string& symbol) {
    const auto index = static_cast<uint32_t>(l.symbolIndex(symbol));
    put32(b, l.contents("ER_IROM") + offset, symbolValue(b, l, symbol));
    const size_t rel = l.section(".relER_IROM");
    for (size_t at = get32(b, rel + 16), end = at + get32(b, rel + 20); at < end; at += 8)
        if (get32(b, at) == offset) put32(b, at + 4, index << 8 | (get32(b, at + 4) & 0xFF));
}

// One symbol given another's name, whatever their lengths: it names the same string.
inline void renameSymbol(std::vector<uint8_t>& b, const Layout& l, const std::string& from,
                         const std::string& to) {
    const size_t symbols = get32(b, l.section(".symtab") + 16);
    put32(b, symbols + 16 * l.symbolIndex(from), get32(b, symbols + 16 * l.symbolIndex(to)));
}

inline void retypeRelocations(std::vector<uint8_t>& b, const Layout& l) {
    put32(b, l.section(".relER_IROM") + 4, 1 /* SHT_PROGBITS */);
}

// The first relocation entry written over the second, so that one site is patched twice.
inline void duplicateRelocation(std::vector<uint8_t>& b, const Layout& l) {
    const size_t first = l.contents(".relER_IROM");
    std::memcpy(b.data() + first + 8, b.data() + first, 8);
}

// A new string table at the end of the file whose first name is `length` bytes long, and every
// symbol named by it.
inline void longSymbolNames(std::vector<uint8_t>& b, const Layout& l, size_t length) {
    const size_t table = b.size();
    b.insert(b.end(), length, 'n');
    b.push_back(0);
    const size_t strtab = l.section(".strtab");
    put32(b, strtab + 16, static_cast<uint32_t>(table));
    put32(b, strtab + 20, static_cast<uint32_t>(length + 1));
    const size_t symtab = l.section(".symtab");
    for (size_t i = 1, n = get32(b, symtab + 20) / 16; i < n; ++i)
        put32(b, get32(b, symtab + 16) + 16 * i, 0);
}

}  // namespace kestrovaine::testing
