#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrovaine::host {

// The bytes of a regular file of at most `limit` bytes. A missing file, a directory, a device, a
// FIFO or socket and a file over the limit are each refused with an ImageFileError that says so;
// nothing blocks, since the file is opened without waiting and checked before it is read.
std::vector<uint8_t> readRegularFile(const std::string& path, uint64_t limit);

}  // namespace kestrovaine::host
