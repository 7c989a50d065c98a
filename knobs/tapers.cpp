/*
 * Evaluates both tables at compile time, with external linkage from the header.
 */
#include "knobs/tapers.h"

constexpr Taper pow4 = taper::makeTaper<taper::fourthPowerUnits>();
constexpr Taper pow0_5 = taper::makeTaper<taper::squareRootUnits>();
