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

#include "host/runner/shared_library_runner.h"
#include "plugin/engine.h"

namespace kestrovaine::plugin {
namespace {

constexpr const char* monoUri = "urn:kestrovaine:amp";
constexpr const char* stereoUri = "urn:kestrovaine:amp-stereo";
constexpr const char* moduleLibrary = "libkestrovaine.so";
constexpr float knobDefault = 50.0f;

// Port order of both variants: input, the outputs, the five knobs, the latency.
constexpr uint32_t knobCount = 5;

struct Instance {
    Instance(std::unique_ptr<host::Runner> runner, double rate, uint32_t outputs)
        : engine(std::move(runner), rate), outputCount(outputs) {}

    Engine engine;
    uint32_t outputCount;
    const float* input = nullptr;
    std::array<float*, 2> outputs{};
    std::array<const float*, knobCount> knobs{};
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

uint32_t outputsOf(const LV2_Descriptor* descriptor) {
    return std::strcmp(descriptor->URI, stereoUri) == 0 ? 2 : 1;
}

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundlePath,
                       const LV2_Feature* const* features) {
    try {
        if (bundlePath == nullptr) throw std::invalid_argument("the host gave no bundle path");
        auto runner =
            host::makeSharedLibraryRunner(std::filesystem::path(bundlePath) / moduleLibrary);
        return new Instance(std::move(runner), rate, outputsOf(descriptor));
    } catch (const std::exception& error) {
        logError(features, error.what());
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto& instance = *static_cast<Instance*>(handle);
    if (port == 0) {
        instance.input = static_cast<const float*>(data);
    } else if (port <= instance.outputCount) {
        instance.outputs[port - 1] = static_cast<float*>(data);
    } else if (port <= instance.outputCount + knobCount) {
        instance.knobs[port - 1 - instance.outputCount] = static_cast<const float*>(data);
    } else if (port == instance.outputCount + knobCount + 1) {
        instance.latency = static_cast<float*>(data);
    }
}

void activate(LV2_Handle handle) {
    static_cast<Instance*>(handle)->engine.activate();
}

float knob(const float* port) {
    return port != nullptr ? *port : knobDefault;
}

void run(LV2_Handle handle, uint32_t frames) {
    auto& instance = *static_cast<Instance*>(handle);
    const KnobParams knobs{knob(instance.knobs[0]), knob(instance.knobs[1]),
                           knob(instance.knobs[2]), knob(instance.knobs[3]),
                           knob(instance.knobs[4])};
    if (instance.latency != nullptr) {
        *instance.latency = static_cast<float>(instance.engine.latency());
    }
    float* first = instance.outputs[0];
    if (instance.input == nullptr || first == nullptr) return;
    instance.engine.run(instance.input, first, frames, knobs);
    for (uint32_t channel = 1; channel < instance.outputCount; ++channel) {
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

constexpr LV2_Descriptor monoDescriptor{monoUri, instantiate, connectPort, activate,
                                        run,     nullptr,     cleanup,     extensionData};
constexpr LV2_Descriptor stereoDescriptor{stereoUri, instantiate, connectPort, activate,
                                          run,       nullptr,     cleanup,     extensionData};

}  // namespace
}  // namespace kestrovaine::plugin

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    switch (index) {
        case 0:
            return &kestrovaine::plugin::monoDescriptor;
        case 1:
            return &kestrovaine::plugin::stereoDescriptor;
        default:
            return nullptr;
    }
}
