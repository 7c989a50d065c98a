/*
 * Initialises a global by calling a function defined in another file.
 */
#include "header.h"

int sideEffect();
int initialisedAtStart = sideEffect();

extern "C" int imageEntry() {
    return initialisedAtStart;
}
