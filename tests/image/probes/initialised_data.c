/*
 * Keeps a nonzero initialised global that the entry function modifies.
 */
#include "header.h"

int counter = 5;

int imageEntry(void) {
    return counter++;
}
