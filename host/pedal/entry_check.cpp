/*
 * Brings the loaded descriptor's entries back to link addresses, then compares each with the
 * symbol table and the ELF entry, collecting a message per mismatch.
 */
#include "host/pedal/entry_check.h"

#include "host/pedal/loader/descriptor.h"

namespace kestrovaine::host {

std::vector<std::string> entryContradictions(const ElfImage& image, const LoadedImage& loaded) {
    // Unsigned wraparound is fine here: code linked at 0x08000000 and loaded at 0x00100000 gives
    // 0xF8100000, and subtracting that turns 0x00100101 into 0x08000101.
    const uint32_t move = loaded.bases[code] - image.regions()[code].linkAddress;
    const uint32_t elfEntry = loaded.entry - move;
    struct Entry {
        const char* what;
        const char* symbol;
        uint32_t address;
    };
    const Entry entries[] = {
        {"init", "KestrovaineInit", loaded.descriptor.initEntry - move},
        {"process", "KestrovaineProcess", loaded.descriptor.processEntry - move},
    };
    std::vector<std::string> problems;
    for (const Entry& e : entries) {
        // Setting bit 0, the Thumb bit, lets a symbol at 0x8000 match an entry of 0x8001. An image
        // without the symbol adds no message here.
        for (const SymbolInfo& s : image.symbols())
            if (s.defined && s.name == e.symbol && (s.value | 1) != e.address)
                problems.push_back(std::string("the descriptor's ") + e.what + " entry is " +
                                   hex32(e.address) + ", but symbol " + s.name + " is at " +
                                   hex32(s.value));
        if (e.address == elfEntry)
            problems.push_back(std::string("the descriptor's ") + e.what + " entry is " +
                               hex32(e.address) +
                               ", the ELF entry, which returns 0 and does nothing else");
    }
    return problems;
}

}  // namespace kestrovaine::host
