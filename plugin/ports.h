#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "host/knob_table/knob_table.h"

// The plugin's variants and their port layout, read by the plugin and by the program that writes
// the bundle's descriptions, so that both always agree. Every variant's ports come in this order:
// its audio inputs, its audio outputs, the knobs in knobTable's order, the latency, the enable,
// the control input (atom events: the host's transport position), the output meter's level and
// its clip light.
namespace kestrovaine::plugin {

enum class PortRole : uint8_t { audioIn, audioOut, knob, latency, enabled, control, level, clip };

struct AudioPort {
    std::string_view symbol;
    std::string_view name;
};

struct Variant {
    std::string_view uri;
    std::string_view name;
    std::string_view comment;
    uint32_t inputs;   // audio inputs; each is a channel with its own module copy
    uint32_t outputs;  // audio outputs: one per input, or both sides of one input
    std::array<AudioPort, 2> in;
    std::array<AudioPort, 2> out;
};

inline constexpr std::array<Variant, 3> variants{{
    {"urn:kestrovaine:amp",
     "Kestrovaine",
     "Amplifier-style distortion with five knobs: mono in, mono out.",
     1,
     1,
     {{{"in", "In"}, {}}},
     {{{"out", "Out"}, {}}}},
    {"urn:kestrovaine:amp-stereo",
     "Kestrovaine (stereo out)",
     "Amplifier-style distortion with five knobs: mono in, the same signal on both outputs.",
     1,
     2,
     {{{"in", "In"}, {}}},
     {{{"out_l", "Out left"}, {"out_r", "Out right"}}}},
    {"urn:kestrovaine:amp-dual-mono",
     "Kestrovaine (dual mono)",
     "Amplifier-style distortion with five knobs: two channels in and out, each through an "
     "amplifier of its own with the same knobs.",
     2,
     2,
     {{{"in_l", "In left"}, {"in_r", "In right"}}},
     {{{"out_l", "Out left"}, {"out_r", "Out right"}}}},
}};

inline constexpr uint32_t knobPortCount = static_cast<uint32_t>(host::knobCount);

constexpr uint32_t portCount(const Variant& v) {
    return v.inputs + v.outputs + knobPortCount + 5;
}

struct PortSlot {
    PortRole role;
    uint32_t number;  // channel of an audio port, knobTable index of a knob
};

// What the port with this index is, for an index below portCount(v).
constexpr PortSlot portSlot(const Variant& v, uint32_t index) {
    if (index < v.inputs) return {PortRole::audioIn, index};
    index -= v.inputs;
    if (index < v.outputs) return {PortRole::audioOut, index};
    index -= v.outputs;
    if (index < knobPortCount) return {PortRole::knob, index};
    index -= knobPortCount;
    constexpr PortRole rest[] = {PortRole::latency, PortRole::enabled, PortRole::control,
                                 PortRole::level, PortRole::clip};
    return {rest[index], 0};
}

// The index of the first port with this role (of a knob, the first knob's).
constexpr uint32_t portIndex(const Variant& v, PortRole role) {
    for (uint32_t i = 0; i < portCount(v); ++i) {
        if (portSlot(v, i).role == role) return i;
    }
    return portCount(v);
}

// The output level at or above which the clip light comes on: full scale.
inline constexpr float clipLevel = 1.0f;

}  // namespace kestrovaine::plugin
