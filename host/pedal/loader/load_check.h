#pragma once

#include <array>
#include <string>
#include <vector>

#include "host/pedal/loader/elf_image.h"

// What a host can verify about loading by doing it twice: the image placed at two base sets must
// be the same image, moved. inspect and the loader's fuzz target both check it.

namespace kestrovaine::host {

// An image loaded into memory of its own.
struct PlacedImage {
    RegionBases bases{};
    std::array<std::vector<uint8_t>, regionCount> memory;
    LoadedImage loaded;
};

PlacedImage placeImage(const ElfImage& image, const RegionBases& bases);

// Every way the two placements differ beyond what relocation explains: each relocated site must
// have moved by its target region's move, every other byte must be equal, and the descriptor's
// name and entries must lie at the same offsets. Empty when they agree.
std::vector<std::string> compareLoads(const ElfImage& image, const PlacedImage& a,
                                      const PlacedImage& b);

}  // namespace kestrovaine::host
