/*
 * Generates a test signal with guitarLike and writes it with writeWav. The length in samples is
 * seconds times rate, rounded down. Text that isn't a number reads as 0 and is refused; wrong
 * usage exits with 2, other failures with 1.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tests/support/plugin_support.h"

// Writes a mono 32-bit float WAV of plucked notes: make_signal OUT.wav SECONDS RATE
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_signal OUT.wav SECONDS RATE\n");
        return 2;
    }
    try {
        const double seconds = std::atof(argv[2]);
        const auto rate = static_cast<uint32_t>(std::atoi(argv[3]));
        if (seconds <= 0 || rate == 0) throw std::invalid_argument("bad length or rate");
        const auto signal =
            kestrovaine::test::guitarLike(static_cast<size_t>(seconds * rate), rate, 1);
        kestrovaine::test::writeWav(argv[1], signal, rate);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_signal: %s\n", error.what());
        return 1;
    }
    return 0;
}
