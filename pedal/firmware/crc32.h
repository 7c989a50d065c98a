#ifndef KESTROVAINE_PEDAL_CRC32_H
#define KESTROVAINE_PEDAL_CRC32_H

#include <stddef.h>
#include <stdint.h>

/* CRC-32 as zlib computes it (reflected polynomial 0xEDB88320): crc32_finish(crc32_update(
 * crc32_start, bytes, n)) equals zlib's crc32(0, bytes, n). Bitwise, as a power-on test needs no
 * speed and no table. */
#define crc32_start 0xFFFFFFFFu

static inline uint32_t crc32_update(uint32_t crc, const void* data, size_t size) {
    const uint8_t* byte = (const uint8_t*)data;
    for (size_t i = 0; i < size; ++i) {
        crc ^= byte[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

static inline uint32_t crc32_finish(uint32_t crc) {
    return ~crc;
}

#endif
