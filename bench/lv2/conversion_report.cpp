#include <cstdio>
#include <exception>

#include "host/runner/shared_library_runner.h"
#include "plugin/engine.h"
#include "tests/plugin/support.h"

// The plugin's latency and the gain of its conversion to the design rate and back at the common
// host rates:  conversion_report LIBKESTROVAINE.so
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: conversion_report LIBKESTROVAINE.so\n");
        return 1;
    }
    try {
        const double frequencies[] = {1000, 10000, 16000, 17000, 18000, 19000, 20000};
        std::printf("%8s %8s", "rate", "latency");
        for (double f : frequencies) std::printf(" %7.0f Hz", f);
        std::printf("\n");
        for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
            const kestrovaine::plugin::Engine engine(
                kestrovaine::host::makeSharedLibraryRunner(argv[1]), rate);
            std::printf("%8.0f %8u", rate, engine.latency());
            for (double f : frequencies) {
                if (engine.resampling()) {
                    std::printf(" %7.2f dB", kestrovaine::test::roundTripGain(rate, f));
                } else {
                    std::printf(" %10s", "0 (none)");
                }
            }
            std::printf("\n");
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "conversion_report: %s\n", error.what());
        return 1;
    }
    return 0;
}
