#ifndef KESTROVAINE_PEDAL_MODULE_ENTRIES_H
#define KESTROVAINE_PEDAL_MODULE_ENTRIES_H

#include <stdint.h>

/* The module's knob block and entry points as C sees them; the layout is module/algorithm.h's. */
typedef struct KnobParams {
    float gain;
    float master;
    float bass;
    float middle;
    float treble;
} KnobParams;

typedef void (*InitEntry)(const KnobParams* knobs);
typedef void (*ProcessEntry)(float* samples, uint32_t frameCount, const KnobParams* knobs,
                             uint32_t unused, const volatile uint8_t* runFlag);

_Static_assert(sizeof(KnobParams) == 20, "five floats, as the module reads them");

#endif
