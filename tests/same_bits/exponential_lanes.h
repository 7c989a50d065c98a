#pragma once

// The exponential's four- and eight-wide forms as the pipeline has them: compiled with the
// pipeline's x86-64-v3 flags on their own, and to be called only where lanesRun() says so. x and
// out hold four or eight floats. Beside them the four side by side, whose std::fma is the
// instruction here instead of a library call: the sweep takes a fifth of the time.
bool lanesRun();
void expSingleFourLanes(const float* x, float* out);
void expSingleEightLanes(const float* x, float* out);
void expSingleFourSideBySide(const float* x, float* out);
