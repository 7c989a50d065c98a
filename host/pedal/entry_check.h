#pragma once

#include <string>
#include <vector>

#include "host/pedal/loader/elf_image.h"

// A pedal follows the descriptor, whatever the symbols say; a desktop that shows or renders an
// image holds the two against each other, so that a routine dressed up as an entry is caught.

namespace kestrovaine::host {

// The ways the image contradicts its loaded descriptor: a symbol named for an entry
// (KestrovaineInit, KestrovaineProcess) that does not lie at that entry, and an entry that is the
// ELF entry, the routine that returns 0 and does nothing else. Addresses are given as linked, so
// that the messages do not depend on the bases. Empty when they agree.
std::vector<std::string> entryContradictions(const ElfImage& image, const LoadedImage& loaded);

}  // namespace kestrovaine::host
