#include <cstdio>
#include <exception>

#include "tests/support/plugin_support.h"

// The plugin's latency and the gain of its conversion to the design rate and back at the common
// host rates, the table docs/plugin.md shows:  conversion_report LIBKESTROVAINE.so
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: conversion_report LIBKESTROVAINE.so\n");
        return 1;
    }
    try {
        std::fputs(kestrovaine::test::conversionTable(argv[1]).c_str(), stdout);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "conversion_report: %s\n", error.what());
        return 1;
    }
    return 0;
}
