#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The images come from the arm and arm-sp presets, which the test command builds first.
inline const std::string mainImagePath = KESTROVAINE_IMAGE_PATH;
inline const std::string singlePrecisionImagePath = KESTROVAINE_SP_IMAGE_PATH;
// Built alongside the main image with MOVW/MOVT pairs in place of literal pools.
inline const std::string movwImagePath = KESTROVAINE_MOVW_IMAGE_PATH;

// A missing image fails the test: a test that cannot load it has checked nothing.
#define KESTROVAINE_REQUIRE_IMAGE(path)                                                         \
    do {                                                                                        \
        if (!std::filesystem::exists(path))                                                     \
            GTEST_FAIL() << "no module image at " << (path)                                     \
                         << ": build it with cmake --preset arm && cmake --build --preset arm " \
                            "(and the arm-sp preset for the single-precision image)";           \
    } while (0)

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
