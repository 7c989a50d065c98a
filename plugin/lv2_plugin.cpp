#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "host/knob_table/knob_table.h"
#include "host/runners/shared_library_runner.h"
#include "plugin/engine.h"
#include "plugin/ports.h"

namespace kestrovaine::plugin {
namespace {

constexpr const char* moduleLibrary = "libkestrovaine.so";

struct Instance {
    explicit Instance(const Variant& v) : variant(v) {}

    const Variant& variant;
    // One engine per input channel, each with its own copy of the module.
    std::array<std::unique_ptr<Engine>, 2> engines;
    std::array<const float*, 2> inputs{};
    std::array<float*, 2> outputs{};
    std::array<const float*, knobPortCount> knobs{};
    const float* enabled = nullptr;
    float* latency = nullptr;
};

void logError(const LV2_Feature* const* features, const std::string& message) {
    const LV2_Log_Log* log = nullptr;
    const LV2_URID_Map* map = nullptr;
    for (; features != nullptr && *features != nullptr; ++features) {
        if (std::strcmp((*features)->URI, LV2_LOG__log) == 0) {
            log = static_cast<const LV2_Log_Log*>((*features)->data);
        } else if (std::strcmp((*features)->URI, LV2_URID__map) == 0) {
            map = static_cast<const LV2_URID_Map*>((*features)->data);
        }
    }
    if (log != nullptr && map != nullptr) {
        log->printf(log->handle, map->map(map->handle, LV2_LOG__Error), "kestrovaine: %s\n",
                    message.c_str());
    } else {
        std::fprintf(stderr, "kestrovaine: %s\n", message.c_str());
    }
}

const Variant* variantOf(const LV2_Descriptor* descriptor) {
    for (const Variant& v : variants) {
        if (v.uri == descriptor->URI) return &v;
    }
    return nullptr;
}

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundlePath,
                       const LV2_Feature* const* features) {
    try {
        if (bundlePath == nullptr) throw std::invalid_argument("the host gave no bundle path");
        const Variant* variant = variantOf(descriptor);
        if (variant == nullptr) throw std::invalid_argument("unknown plugin");
        auto instance = std::make_unique<Instance>(*variant);
        for (uint32_t channel = 0; channel < variant->inputs; ++channel) {
            instance->engines[channel] = std::make_unique<Engine>(
                host::makeSharedLibraryRunner(std::filesystem::path(bundlePath) / moduleLibrary),
                rate);
        }
        return instance.release();
    } catch (const std::exception& error) {
        logError(features, error.what());
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto& instance = *static_cast<Instance*>(handle);
    if (port >= portCount(instance.variant)) return;
    const PortSlot slot = portSlot(instance.variant, port);
    switch (slot.role) {
        case PortRole::audioIn:
            instance.inputs[slot.number] = static_cast<const float*>(data);
            break;
        case PortRole::audioOut:
            instance.outputs[slot.number] = static_cast<float*>(data);
            break;
        case PortRole::knob:
            instance.knobs[slot.number] = static_cast<const float*>(data);
            break;
        case PortRole::latency:
            instance.latency = static_cast<float*>(data);
            break;
        case PortRole::enabled:
            instance.enabled = static_cast<const float*>(data);
            break;
    }
}

void activate(LV2_Handle handle) {
    for (auto& engine : static_cast<Instance*>(handle)->engines) {
        if (engine) engine->activate();
    }
}

void run(LV2_Handle handle, uint32_t frames) {
    auto& instance = *static_cast<Instance*>(handle);
    KnobParams knobs = host::defaultKnobs();
    for (size_t k = 0; k < knobPortCount; ++k) {
        if (instance.knobs[k] != nullptr) knobs.*host::knobTable[k].field = *instance.knobs[k];
    }
    const bool enabled = instance.enabled == nullptr || *instance.enabled > 0.5f;
    if (instance.latency != nullptr) {
        *instance.latency = static_cast<float>(instance.engines[0]->latency());
    }
    const Variant& variant = instance.variant;
    for (uint32_t channel = 0; channel < variant.inputs; ++channel) {
        if (instance.inputs[channel] == nullptr || instance.outputs[channel] == nullptr) return;
    }
    for (uint32_t channel = 0; channel < variant.inputs; ++channel) {
        instance.engines[channel]->run(instance.inputs[channel], instance.outputs[channel], frames,
                                       knobs, enabled);
    }
    // The mono-in variant with two outputs gives its one channel on both.
    float* first = instance.outputs[0];
    for (uint32_t channel = variant.inputs; channel < variant.outputs; ++channel) {
        if (instance.outputs[channel] != nullptr && instance.outputs[channel] != first) {
            std::memcpy(instance.outputs[channel], first, frames * sizeof(float));
        }
    }
}

void cleanup(LV2_Handle handle) {
    delete static_cast<Instance*>(handle);
}

const void* extensionData(const char*) {
    return nullptr;
}

template <size_t... I>
constexpr std::array<LV2_Descriptor, sizeof...(I)> makeDescriptors(std::index_sequence<I...>) {
    return {{{variants[I].uri.data(), instantiate, connectPort, activate, run, nullptr, cleanup,
              extensionData}...}};
}

// Each variant's URI is a literal, so its view ends in a terminating zero.
constexpr auto descriptors = makeDescriptors(std::make_index_sequence<variants.size()>());

}  // namespace
}  // namespace kestrovaine::plugin

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    const auto& all = kestrovaine::plugin::descriptors;
    return index < all.size() ? &all[index] : nullptr;
}
