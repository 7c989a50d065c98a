/*
 * Presents the engine to LV2 hosts as one descriptor per variant. instantiate builds an Instance
 * holding an engine for each input channel, and connectPort then stores the host's buffer pointers
 * in it. run reads the knobs and the enable once per block, cuts the block at the object events of
 * the control port, and passes each piece to the engines through runFrames, with applyPosition
 * moving them between pieces. The meter ports are filled last, from the finished outputs. The
 * callbacks share nothing but the Instance behind the handle, so none may be called after cleanup.
 */
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <cmath>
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

// Joined to the host's bundle path in instantiate, so the module has to lie in the bundle's own
// directory.
constexpr const char* moduleLibrary = "libkestrovaine.so";

// The URIDs a transport position is read with; all zero without the host's urid:map.
struct Uris {
    // The map is used during construction only and the numbers are kept, so reading events in run
    // needs no call back into the host.
    explicit Uris(const LV2_URID_Map* map) {
        if (map == nullptr) return;
        const auto id = [&](const char* uri) { return map->map(map->handle, uri); };
        object = id(LV2_ATOM__Object);
        blank = id(LV2_ATOM__Blank);
        longType = id(LV2_ATOM__Long);
        intType = id(LV2_ATOM__Int);
        floatType = id(LV2_ATOM__Float);
        doubleType = id(LV2_ATOM__Double);
        position = id(LV2_TIME__Position);
        frame = id(LV2_TIME__frame);
        speed = id(LV2_TIME__speed);
    }
    LV2_URID object = 0, blank = 0, longType = 0, intType = 0, floatType = 0, doubleType = 0;
    LV2_URID position = 0, frame = 0, speed = 0;
};

struct Features {
    const LV2_URID_Map* map = nullptr;
    const LV2_Log_Log* log = nullptr;
};

// Walks the host's null-terminated feature array; a null array yields two null pointers. The
// structures found still belong to the host.
Features featuresOf(const LV2_Feature* const* features) {
    Features found;
    for (; features != nullptr && *features != nullptr; ++features) {
        if (std::strcmp((*features)->URI, LV2_LOG__log) == 0) {
            found.log = static_cast<const LV2_Log_Log*>((*features)->data);
        } else if (std::strcmp((*features)->URI, LV2_URID__map) == 0) {
            found.map = static_cast<const LV2_URID_Map*>((*features)->data);
        }
    }
    return found;
}

struct Instance {
    Instance(const Variant& v, const LV2_URID_Map* map) : variant(v), uris(map) {}

    // Refers to an entry of the constant variants table, which outlives every instance.
    const Variant& variant;
    Uris uris;
    // One engine per input channel, each with its own copy of the module.
    std::array<std::unique_ptr<Engine>, 2> engines;
    // These pointers aim at host memory and stay null until connectPort sets them. The host may
    // move them between blocks, so run reads them afresh each time.
    std::array<const float*, 2> inputs{};
    std::array<float*, 2> outputs{};
    std::array<const float*, knobPortCount> knobs{};
    const float* enabled = nullptr;
    float* latency = nullptr;
    const LV2_Atom_Sequence* control = nullptr;
    float* level = nullptr;
    float* clip = nullptr;
};

void logError(const LV2_Feature* const* features, const std::string& message) {
    const Features found = featuresOf(features);
    if (found.log != nullptr && found.map != nullptr) {
        // The message goes in as an argument and not as the format, so a percent sign in an
        // exception's text is printed as it stands.
        found.log->printf(found.log->handle, found.map->map(found.map->handle, LV2_LOG__Error),
                          "kestrovaine: %s\n", message.c_str());
    } else {
        std::fprintf(stderr, "kestrovaine: %s\n", message.c_str());
    }
}

// Compares the text of the URIs, and returns a pointer into the variants table that needs no
// freeing.
const Variant* variantOf(const LV2_Descriptor* descriptor) {
    for (const Variant& v : variants) {
        if (v.uri == descriptor->URI) return &v;
    }
    return nullptr;
}

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundlePath,
                       const LV2_Feature* const* features) {
    // The host calls through a C interface that no exception may cross, so each failure becomes a
    // log line and a null handle.
    try {
        if (bundlePath == nullptr) throw std::invalid_argument("the host gave no bundle path");
        const Variant* variant = variantOf(descriptor);
        if (variant == nullptr) throw std::invalid_argument("unknown plugin");
        auto instance = std::make_unique<Instance>(*variant, featuresOf(features).map);
        // Mono variants leave engines[1] null, which is why activate and applyPosition test each
        // engine first. If the second engine throws, the unique_ptr still frees the first along
        // with the instance.
        for (uint32_t channel = 0; channel < variant->inputs; ++channel) {
            instance->engines[channel] = std::make_unique<Engine>(
                host::makeSharedLibraryRunner(std::filesystem::path(bundlePath) / moduleLibrary),
                rate);
        }
        // From here the host holds the only pointer, and cleanup is what deletes it.
        return instance.release();
    } catch (const std::exception& error) {
        logError(features, error.what());
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto& instance = *static_cast<Instance*>(handle);
    // portSlot is defined only below portCount, so a higher index has to be dropped before the
    // lookup.
    if (port >= portCount(instance.variant)) return;
    // The number is counted within its role: in the variant with one input and two outputs, port 2
    // is audioOut number 1 and port 3 is knob number 0.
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
        case PortRole::control:
            instance.control = static_cast<const LV2_Atom_Sequence*>(data);
            break;
        case PortRole::level:
            instance.level = static_cast<float*>(data);
            break;
        case PortRole::clip:
            instance.clip = static_cast<float*>(data);
            break;
    }
}

void activate(LV2_Handle handle) {
    auto& instance = *static_cast<Instance*>(handle);
    for (auto& engine : instance.engines) {
        if (engine) engine->activate();
    }
    // The port may still be unconnected at this point; run writes the value again in every block.
    if (instance.latency != nullptr) {
        *instance.latency = static_cast<float>(instance.engines[0]->latency());
    }
}

// Reads an atom of any of the four number types as a double. On a null atom or another type it
// returns false and leaves value alone, so the caller's default survives.
bool numberOf(const Uris& uris, const LV2_Atom* atom, double& value) {
    if (atom == nullptr) return false;
    if (atom->type == uris.longType) {
        value = static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(atom)->body);
    } else if (atom->type == uris.intType) {
        value = reinterpret_cast<const LV2_Atom_Int*>(atom)->body;
    } else if (atom->type == uris.floatType) {
        value = reinterpret_cast<const LV2_Atom_Float*>(atom)->body;
    } else if (atom->type == uris.doubleType) {
        value = reinterpret_cast<const LV2_Atom_Double*>(atom)->body;
    } else {
        return false;
    }
    return true;
}

// A time:Position that says the transport rolls at a frame puts the engines on the song's grid;
// one that says it stands, or gives no frame, leaves them as they are.
void applyPosition(Instance& instance, const LV2_Atom_Object& object) {
    const Uris& uris = instance.uris;
    if (object.body.otype != uris.position) return;
    const LV2_Atom* frame = nullptr;
    const LV2_Atom* speed = nullptr;
    // The trailing 0 ends the list of keys. A property the object lacks leaves its pointer null.
    lv2_atom_object_get(&object, uris.frame, &frame, uris.speed, &speed, 0);
    double frameValue = 0;
    double speedValue = 1;
    // The finite test comes first because a NaN would pass the size comparison. The bound of 2^62
    // keeps llround's result inside an int64_t.
    if (!numberOf(uris, frame, frameValue) || !std::isfinite(frameValue) ||
        std::fabs(frameValue) > 0x1p62) {
        return;
    }
    // A missing or unreadable speed keeps the default of 1 and counts as rolling; only an explicit
    // 0 stops here.
    if (speed != nullptr && numberOf(uris, speed, speedValue) && speedValue == 0) return;
    for (auto& engine : instance.engines) {
        if (engine) engine->locate(static_cast<int64_t>(std::llround(frameValue)), speedValue);
    }
}

// Processes one piece of the block, starting at from in every buffer. run has already checked the
// buffers of the input channels, so those pointers are not null here.
void runFrames(Instance& instance, uint32_t from, uint32_t frames, const KnobParams& knobs,
               bool enabled) {
    const Variant& variant = instance.variant;
    for (uint32_t channel = 0; channel < variant.inputs; ++channel) {
        instance.engines[channel]->run(instance.inputs[channel] + from,
                                       instance.outputs[channel] + from, frames, knobs, enabled);
    }
    // The mono-in variant with two outputs gives its one channel on both.
    float* first = instance.outputs[0] + from;
    // Runs only where outputs outnumber inputs. An unconnected second output is skipped, and so is
    // one sharing the first's buffer, as memcpy may not copy a range onto itself.
    for (uint32_t channel = variant.inputs; channel < variant.outputs; ++channel) {
        if (instance.outputs[channel] != nullptr && instance.outputs[channel] + from != first) {
            std::memcpy(instance.outputs[channel] + from, first, frames * sizeof(float));
        }
    }
}

void run(LV2_Handle handle, uint32_t frames) {
    auto& instance = *static_cast<Instance*>(handle);
    KnobParams knobs = host::defaultKnobs();
    for (size_t k = 0; k < knobPortCount; ++k) {
        // Knob ports follow knobTable's order, so one index finds both the port and the KnobParams
        // member it sets. Unconnected knobs keep their defaults.
        if (instance.knobs[k] != nullptr) knobs.*host::knobTable[k].field = *instance.knobs[k];
    }
    const bool enabled = instance.enabled == nullptr || *instance.enabled > 0.5f;
    // Comes before the buffer check below, so the latency is reported even in a block that returns
    // early.
    if (instance.latency != nullptr) {
        *instance.latency = static_cast<float>(instance.engines[0]->latency());
    }
    const Variant& variant = instance.variant;
    for (uint32_t channel = 0; channel < variant.inputs; ++channel) {
        if (instance.inputs[channel] == nullptr || instance.outputs[channel] == nullptr) return;
    }
    // The frames before each position event run on the grid as it was.
    uint32_t done = 0;
    // A zero position URID means there was no urid:map, and then no event type can be recognised.
    if (instance.control != nullptr && instance.uris.position != 0) {
        LV2_ATOM_SEQUENCE_FOREACH(instance.control, event) {
            if (event->body.type != instance.uris.object &&
                event->body.type != instance.uris.blank) {
                continue;
            }
            // Clamping keeps the pieces in order and inside the block. With 256 frames and events
            // at 64, 64 and 300, the pieces are 0 to 64, nothing, and 64 to 256; the last position
            // then takes effect from the next block.
            const auto at = static_cast<uint32_t>(
                std::clamp<int64_t>(event->time.frames, done, static_cast<int64_t>(frames)));
            if (at > done) runFrames(instance, done, at - done, knobs, enabled);
            done = at;
            applyPosition(instance, *reinterpret_cast<const LV2_Atom_Object*>(&event->body));
        }
    }
    if (frames > done) runFrames(instance, done, frames - done, knobs, enabled);
    if (instance.level != nullptr || instance.clip != nullptr) {
        // Measured over the whole block and all connected outputs, however it was cut. Samples of
        // 0.4 and -1.2 give a level of 1.2 and light the clip; a block of no frames gives 0 for
        // both.
        float peak = 0;
        for (uint32_t channel = 0; channel < variant.outputs; ++channel) {
            if (instance.outputs[channel] == nullptr) continue;
            for (uint32_t i = 0; i < frames; ++i) {
                peak = std::max(peak, std::fabs(instance.outputs[channel][i]));
            }
        }
        if (instance.level != nullptr) *instance.level = peak;
        if (instance.clip != nullptr) *instance.clip = peak >= clipLevel ? 1.0f : 0.0f;
    }
}

void cleanup(LV2_Handle handle) {
    // Deleting the instance also destroys its engines; the port buffers remain the host's.
    delete static_cast<Instance*>(handle);
}

const void* extensionData(const char*) {
    return nullptr;
}

// Expands to one descriptor per index, in the order of variants. The null entry is the optional
// deactivate callback.
template <size_t... I>
constexpr std::array<LV2_Descriptor, sizeof...(I)> makeDescriptors(std::index_sequence<I...>) {
    return {{{variants[I].uri.data(), instantiate, connectPort, activate, run, nullptr, cleanup,
              extensionData}...}};
}

// Each variant's URI is a literal, so its view ends in a terminating zero.
constexpr auto descriptors = makeDescriptors(std::make_index_sequence<variants.size()>());

}  // namespace
}  // namespace kestrovaine::plugin

// Hosts count up from 0 until they get null, so an index past the last variant ends the listing.
// The descriptors are static and stay valid while the library is loaded.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    const auto& all = kestrovaine::plugin::descriptors;
    return index < all.size() ? &all[index] : nullptr;
}
