#pragma once

#include <cstdint>

// The module's whole boundary: the descriptor, two entry points, the knob block, the sample
// buffer and a run flag. Everything is single-instance state; the host makes one call at a time.

extern "C" {

// Five knob positions on 0..100, read once at the start of each entry call.
struct KnobParams {
    float gain;
    float master;
    float bass;
    float middle;
    float treble;
};

typedef void (*InitEntry)(const KnobParams* knobs);
// frameCount interleaved two-channel frames; the first sample of each is the input and the
// result overwrites both. unused is never read. Processing stops after the first processed frame
// after which *runFlag reads zero.
typedef void (*ProcessEntry)(float* samples, uint32_t frameCount, const KnobParams* knobs,
                             uint32_t unused, const uint8_t* runFlag);

// The descriptor at the start of the image's code region.
struct AlgorithmHeader {
    uint32_t reserved[5];
    uint32_t algorithmId;
    const char* nameString;
    InitEntry initEntry;
    ProcessEntry processEntry;
    uint32_t endMarker;
};

inline constexpr uint32_t kestrovaineAlgorithmId = 0x0300000F;
inline constexpr uint32_t algorithmEndMarker = 0xFFAA55AA;

#if defined(__arm__) && !defined(__aarch64__)
static_assert(sizeof(AlgorithmHeader) == 40);
static_assert(__builtin_offsetof(AlgorithmHeader, algorithmId) == 0x14);
static_assert(__builtin_offsetof(AlgorithmHeader, nameString) == 0x18);
static_assert(__builtin_offsetof(AlgorithmHeader, initEntry) == 0x1C);
static_assert(__builtin_offsetof(AlgorithmHeader, processEntry) == 0x20);
static_assert(__builtin_offsetof(AlgorithmHeader, endMarker) == 0x24);
#endif

extern const AlgorithmHeader algorithmHeader;

void KestrovaineInit(const KnobParams* knobs);
void KestrovaineProcess(float* samples, uint32_t frameCount, const KnobParams* knobs,
                        uint32_t unused, const uint8_t* runFlag);

}  // extern "C"
