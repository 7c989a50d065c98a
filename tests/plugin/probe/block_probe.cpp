#include <lv2/core/lv2.h>

#include <cstdint>

// A test plugin that writes into every output sample the number of frames of the run call that
// produced it, so that a host's block sizes can be read off its output file.
namespace {

struct Probe {
    float* out = nullptr;
};

LV2_Handle instantiate(const LV2_Descriptor*, double, const char*, const LV2_Feature* const*) {
    return new Probe;
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    if (port == 1) static_cast<Probe*>(handle)->out = static_cast<float*>(data);
}

void run(LV2_Handle handle, uint32_t frames) {
    float* out = static_cast<Probe*>(handle)->out;
    for (uint32_t i = 0; i < frames; ++i) out[i] = static_cast<float>(frames);
}

void cleanup(LV2_Handle handle) {
    delete static_cast<Probe*>(handle);
}

constexpr LV2_Descriptor descriptor{"urn:kestrovaine:test:block-probe",
                                    instantiate,
                                    connectPort,
                                    nullptr,
                                    run,
                                    nullptr,
                                    cleanup,
                                    nullptr};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &descriptor : nullptr;
}
