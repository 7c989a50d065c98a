#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "module/algorithm.h"

// The host side's one description of the five knobs and of the factory settings: the command's
// options, the automation header, the pictures' titles, the plugin's ports and presets and the
// browser page are made from these tables, in this order (the order of KnobParams).
namespace kestrovaine::host {

struct KnobInfo {
    std::string_view symbol;  // option, automation column, LV2 port symbol
    std::string_view label;   // what a player reads on the panel
    float defaultValue;
    float minimum;
    float maximum;
    std::string_view unit;  // the knob's scale, not a physical quantity
    std::string_view description;
    float KnobParams::*field;
};

inline constexpr std::array<KnobInfo, 5> knobTable{{
    {"gain", "Gain", 50, 0, 100, "position",
     "How hard the gain stage drives the clipper, as a knob position from 0 to 100",
     &KnobParams::gain},
    {"master", "Master", 50, 0, 100, "position",
     "Output level after the tone stack, as a knob position from 0 to 100", &KnobParams::master},
    {"bass", "Bass", 50, 0, 100, "position",
     "Low end of the tone stack, as a knob position from 0 to 100", &KnobParams::bass},
    {"middle", "Middle", 50, 0, 100, "position",
     "Middle of the tone stack, as a knob position from 0 to 100", &KnobParams::middle},
    {"treble", "Treble", 50, 0, 100, "position",
     "Top end of the tone stack, as a knob position from 0 to 100", &KnobParams::treble},
}};

inline constexpr std::size_t knobCount = knobTable.size();

constexpr KnobParams defaultKnobs() {
    KnobParams knobs{};
    for (const KnobInfo& k : knobTable) knobs.*k.field = k.defaultValue;
    return knobs;
}

struct Preset {
    std::string_view symbol;  // file and URI name
    std::string_view label;
    KnobParams knobs;
};

// The demo renders the riff at each of these; the plugin ships them as its factory presets and
// the page as its buttons.
inline constexpr std::array<Preset, 3> presetTable{{
    {"clean", "Clean", {0, 70, 55, 50, 55}},
    {"crunch", "Crunch", {50, 50, 55, 55, 60}},
    {"full-gain", "Full gain", {100, 40, 60, 45, 60}},
}};

}  // namespace kestrovaine::host
