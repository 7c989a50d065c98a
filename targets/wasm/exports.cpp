#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/design_rate.h"
#include "host/knob_table/knob_table.h"
#include "host/render/module_coefficients.h"
#include "host/render/response.h"
#include "host/render/riff.h"
#include "module/algorithm.h"

// What the page and its AudioWorklet reach in one WebAssembly instance: fixed places in its
// memory for a render quantum's input and output, the knob block and the run flag, so that the
// worklet makes its views once and moves samples with typed-array copies only; and, for the
// page's own instance only, the demo riff, the tone stack's response and the knob table.

namespace {

constexpr uint32_t quantumFrames = 128;
constexpr uint32_t responsePoints = 512;

alignas(16) float frames[2 * quantumFrames];
float input[quantumFrames];
float output[quantumFrames];
KnobParams knobs;
const uint8_t runFlag = 1;
double responseFrequencies[responsePoints];
double responseDecibels[responsePoints];

std::vector<float> riff;
std::string table;

void appendString(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void appendNumber(std::string& out, float v) {
    // Every knob value in the tables is a whole position or a plain decimal; %.9g keeps a float.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    out.append(text, static_cast<size_t>(n));
}

void appendKnobs(std::string& out, const KnobParams& k) {
    out += '{';
    for (size_t i = 0; i < kestrovaine::host::knobCount; ++i) {
        const auto& info = kestrovaine::host::knobTable[i];
        if (i) out += ',';
        appendString(out, info.symbol);
        out += ':';
        appendNumber(out, k.*info.field);
    }
    out += '}';
}

}  // namespace

extern "C" {

float* kvFrames() {
    return frames;
}

uint32_t kvQuantumFrames() {
    return quantumFrames;
}

float* kvInput() {
    return input;
}

float* kvOutput() {
    return output;
}

// One render quantum: the input into both samples of each frame, one Process call through the
// descriptor with the knob block, each frame's result out.
void kvProcessQuantum() {
    for (uint32_t i = 0; i < quantumFrames; ++i) frames[2 * i] = frames[2 * i + 1] = input[i];
    algorithmHeader.processEntry(frames, quantumFrames, &knobs, 0, &runFlag);
    for (uint32_t i = 0; i < quantumFrames; ++i) output[i] = frames[2 * i];
}

KnobParams* kvKnobs() {
    return &knobs;
}

const uint8_t* kvRunFlag() {
    return &runFlag;
}

// The demo riff at the design rate, made on the first call and kept.
const float* kvDemoRiff() {
    if (riff.empty()) riff = kestrovaine::host::demoRiff(kestrovaine::host::designRate);
    return riff.data();
}

uint32_t kvDemoRiffLength() {
    kvDemoRiff();
    return static_cast<uint32_t>(riff.size());
}

double* kvResponseFrequencies() {
    return responseFrequencies;
}

double* kvResponseDecibels() {
    return responseDecibels;
}

uint32_t kvResponsePoints() {
    return responsePoints;
}

// The tone stack's magnitude in dB at the first count frequencies, from the coefficients the
// module's Init writes for the knob block. Resets this instance's module.
void kvToneResponse(uint32_t count) {
    const auto c = kestrovaine::tools::moduleCoefficientsAfterInit(knobs);
    const auto& eq = *c.group(SectionGroup::tone).front();
    if (count > responsePoints) count = responsePoints;
    for (uint32_t i = 0; i < count; ++i) {
        responseDecibels[i] = kestrovaine::host::toDecibels(kestrovaine::host::magnitudeAt(
            eq.num, eq.den, responseFrequencies[i], kestrovaine::host::designRate));
    }
}

// The knob and preset tables and the design rate as JSON, for the page's generated module.
const char* kvTableJson() {
    using namespace kestrovaine::host;
    table = "{\"designRate\":" + std::to_string(designRate) + ",\"knobs\":[";
    for (size_t i = 0; i < knobCount; ++i) {
        const KnobInfo& k = knobTable[i];
        if (i) table += ',';
        table += "{\"symbol\":";
        appendString(table, k.symbol);
        table += ",\"label\":";
        appendString(table, k.label);
        table += ",\"default\":";
        appendNumber(table, k.defaultValue);
        table += ",\"minimum\":";
        appendNumber(table, k.minimum);
        table += ",\"maximum\":";
        appendNumber(table, k.maximum);
        table += ",\"description\":";
        appendString(table, k.description);
        // Where the knob sits in the knob block, in floats.
        const KnobParams block{};
        table += ",\"index\":";
        table += std::to_string(&(block.*k.field) - &block.gain);
        table += '}';
    }
    table += "],\"presets\":[";
    for (size_t i = 0; i < presetTable.size(); ++i) {
        const Preset& p = presetTable[i];
        if (i) table += ',';
        table += "{\"symbol\":";
        appendString(table, p.symbol);
        table += ",\"label\":";
        appendString(table, p.label);
        table += ",\"knobs\":";
        appendKnobs(table, p.knobs);
        table += '}';
    }
    table += "]}";
    return table.c_str();
}

}  // extern "C"
