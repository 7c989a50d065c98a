#include <math.h>

#include "header.h"

// newlib's expf reports range errors through errno, which it reaches through a pointer held in
// initialised data outside the image's RAM.
float argument;

int imageEntry(void) {
    return (int)expf(argument);
}
