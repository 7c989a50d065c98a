#ifndef KESTROVAINE_ALGORITHM_H
#define KESTROVAINE_ALGORITHM_H

/* The module's whole boundary: the descriptor, two entry points, the knob block, the sample
 * buffer and a run flag. Everything is single-instance state; the host makes one call at a time.
 * Valid C99 and C++, so that the module, the desktop side and a pedal's firmware share this one
 * description. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Five knob positions on 0..100, read once at the start of each entry call. */
typedef struct KnobParams {
    float gain;
    float master;
    float bass;
    float middle;
    float treble;
} KnobParams;

typedef void (*InitEntry)(const KnobParams* knobs);
/* frameCount interleaved two-channel frames; the first sample of each is the input and the
 * result overwrites both. unused is never read. Processing stops after the first processed frame
 * after which *runFlag reads zero; the flag is read again for each frame, so another context
 * (an interrupt, another core) may clear it during the call. */
typedef void (*ProcessEntry)(float* samples, uint32_t frameCount, const KnobParams* knobs,
                             uint32_t unused, const volatile uint8_t* runFlag);

/* The descriptor at the start of the image's code region. */
typedef struct AlgorithmHeader {
    uint32_t reserved[5];
    uint32_t algorithmId;
    const char* nameString;
    InitEntry initEntry;
    ProcessEntry processEntry;
    uint32_t endMarker;
} AlgorithmHeader;

#define KESTROVAINE_ALGORITHM_ID 0x0300000Fu
#define KESTROVAINE_END_MARKER 0xFFAA55AAu

#if defined(__cplusplus)
#define KESTROVAINE_STATIC_ASSERT(condition, why) static_assert(condition, why)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KESTROVAINE_STATIC_ASSERT(condition, why) _Static_assert(condition, why)
#else
/* C99 has no static assertion: an array of negative size stands in for one. */
#define KESTROVAINE_STATIC_ASSERT_NAME(line) kestrovaine_static_assert_##line
#define KESTROVAINE_STATIC_ASSERT_AT(condition, line) \
    typedef char KESTROVAINE_STATIC_ASSERT_NAME(line)[(condition) ? 1 : -1]
#define KESTROVAINE_STATIC_ASSERT_LINE(condition, line) \
    KESTROVAINE_STATIC_ASSERT_AT(condition, line)
#define KESTROVAINE_STATIC_ASSERT(condition, why) \
    KESTROVAINE_STATIC_ASSERT_LINE(condition, __LINE__)
#endif

KESTROVAINE_STATIC_ASSERT(sizeof(KnobParams) == 20, "five floats, as the module reads them");
KESTROVAINE_STATIC_ASSERT(offsetof(KnobParams, treble) == 16, "knobs in their order");
/* The descriptor's layout as a 32-bit ARM firmware reads it. */
#if defined(__arm__) && !defined(__aarch64__)
KESTROVAINE_STATIC_ASSERT(sizeof(AlgorithmHeader) == 40, "ten words");
KESTROVAINE_STATIC_ASSERT(offsetof(AlgorithmHeader, algorithmId) == 0x14, "algorithm id");
KESTROVAINE_STATIC_ASSERT(offsetof(AlgorithmHeader, nameString) == 0x18, "name string");
KESTROVAINE_STATIC_ASSERT(offsetof(AlgorithmHeader, initEntry) == 0x1C, "init entry");
KESTROVAINE_STATIC_ASSERT(offsetof(AlgorithmHeader, processEntry) == 0x20, "process entry");
KESTROVAINE_STATIC_ASSERT(offsetof(AlgorithmHeader, endMarker) == 0x24, "end marker");
#endif

extern const AlgorithmHeader algorithmHeader;

void KestrovaineInit(const KnobParams* knobs);
void KestrovaineProcess(float* samples, uint32_t frameCount, const KnobParams* knobs,
                        uint32_t unused, const volatile uint8_t* runFlag);

#ifdef __cplusplus
}

inline constexpr uint32_t kestrovaineAlgorithmId = KESTROVAINE_ALGORITHM_ID;
inline constexpr uint32_t algorithmEndMarker = KESTROVAINE_END_MARKER;
#endif

#endif
