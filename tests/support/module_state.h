#pragma once

// The module's file-scope state as named byte ranges, for tests that compare whole state before and
// after a call, and coefficient probes that tell whether an update ran.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "dsp/clipper.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/section_table.h"
#include "dsp/tone_stack.h"
#include "knobs/knobs.h"
#include "module/algorithm.h"

extern bool initialised;

namespace kestrovaine::test {

struct StateObject {
    std::string name;
    void* data;
    size_t size;
    size_t element;
};

using StateGroup = std::vector<StateObject>;

template <typename T, size_t n>
StateObject object(const char* name, T (&array)[n]) {
    return {name, array, sizeof array, sizeof(T)};
}
template <typename T>
StateObject object(const char* name, T& value) {
    return {name, &value, sizeof value, sizeof value};
}

#define KV_OBJECT(o) object(#o, o)

// Every filter section's four objects, in the chain's order.
struct SectionObjects {
    SectionInfo info;
    StateObject num, den, x, y;
};
inline std::vector<SectionObjects> sectionObjects() {
    std::vector<SectionObjects> all;
    const SectionInfo* info = sectionTable;
#define KV_OBJECTS(group, S, ...) \
    all.push_back(                \
        {*info++, KV_OBJECT(num##S), KV_OBJECT(den##S), KV_OBJECT(x##S), KV_OBJECT(y##S)});
    KV_CHAIN_SECTIONS(KV_OBJECTS)
#undef KV_OBJECTS
    return all;
}

// The sections of the given runs, in the chain's order.
inline std::vector<SectionObjects> sectionObjects(std::initializer_list<SectionGroup> groups) {
    std::vector<SectionObjects> found;
    for (const SectionObjects& s : sectionObjects())
        if (std::find(groups.begin(), groups.end(), s.info.group) != groups.end())
            found.push_back(s);
    return found;
}

inline StateGroup historiesOf(const std::vector<SectionObjects>& sections) {
    StateGroup g;
    for (const SectionObjects& s : sections) {
        g.push_back(s.x);
        g.push_back(s.y);
    }
    return g;
}

// The clipper's state, then the histories of the sections in the chain's order.
inline StateGroup histories() {
    StateGroup g = {KV_OBJECT(xPrev), KV_OBJECT(xFIRAntiAliasing)};
    for (const StateObject& o : historiesOf(sectionObjects())) g.push_back(o);
    return g;
}

// The coefficients of those of the sections with the given drive.
inline StateGroup coefficientsOf(const std::vector<SectionObjects>& sections, SectionDrive drive) {
    StateGroup g;
    for (const SectionObjects& s : sections) {
        if (s.info.drive != drive) continue;
        g.push_back(s.num);
        g.push_back(s.den);
    }
    return g;
}
inline StateGroup coefficients(SectionDrive drive) {
    return coefficientsOf(sectionObjects(), drive);
}
inline StateGroup gainCoefficients() {
    return coefficients(SectionDrive::gain);
}
inline StateGroup levelCoefficients() {
    return coefficients(SectionDrive::master);
}
inline StateGroup toneStackCoefficients() {
    return coefficients(SectionDrive::toneKnobs);
}
inline StateGroup fixedCoefficients() {
    return coefficients(SectionDrive::fixed);
}

#define KV_OBJECT_ENTRY(o) KV_OBJECT(o),
inline StateGroup smoothedKnobs() {
    return {KV_SMOOTHED_KNOBS(KV_OBJECT_ENTRY)};
}
inline StateGroup knobTargets() {
    return {KV_KNOB_TARGETS(KV_OBJECT_ENTRY)};
}
#undef KV_OBJECT_ENTRY

#undef KV_OBJECT

inline StateGroup join(std::initializer_list<StateGroup> groups) {
    StateGroup all;
    for (const StateGroup& g : groups) all.insert(all.end(), g.begin(), g.end());
    return all;
}

inline StateGroup allCoefficients() {
    return join(
        {gainCoefficients(), levelCoefficients(), toneStackCoefficients(), fixedCoefficients()});
}

// Everything the module keeps, the initialised flag included.
inline StateGroup allState() {
    StateGroup all = join({histories(), allCoefficients(), smoothedKnobs(), knobTargets()});
    all.push_back(object("initialised", initialised));
    return all;
}

// The bytes of a group at one moment.
class Snapshot {
  public:
    explicit Snapshot(StateGroup group) : group_(std::move(group)) {
        for (const StateObject& o : group_) {
            const auto* p = static_cast<const uint8_t*>(o.data);
            bytes_.emplace_back(p, p + o.size);
        }
    }

    // The names of the objects whose bytes now differ from the snapshot; empty when none does.
    std::string changed() const {
        std::string names;
        for (size_t i = 0; i < group_.size(); ++i) {
            if (std::memcmp(group_[i].data, bytes_[i].data(), group_[i].size) != 0) {
                names += (names.empty() ? "" : " ") + group_[i].name;
            }
        }
        return names;
    }

    void restore() const {
        for (size_t i = 0; i < group_.size(); ++i) {
            std::memcpy(group_[i].data, bytes_[i].data(), group_[i].size);
        }
    }

    bool operator==(const Snapshot& other) const { return bytes_ == other.bytes_; }

  private:
    StateGroup group_;
    std::vector<std::vector<uint8_t>> bytes_;
};

// The names of the objects of a group holding any non-zero byte; empty when all are zero.
inline std::string nonZero(const StateGroup& group) {
    std::string names;
    for (const StateObject& o : group) {
        const auto* p = static_cast<const uint8_t*>(o.data);
        for (size_t i = 0; i < o.size; ++i) {
            if (p[i] != 0) {
                names += (names.empty() ? "" : " ") + o.name;
                break;
            }
        }
    }
    return names;
}

// The names of the objects of a group holding a value that is not finite; empty when none does.
inline std::string nonFinite(const StateGroup& group) {
    std::string names;
    for (const StateObject& o : group) {
        bool finite = true;
        for (size_t at = 0; at < o.size; at += o.element) {
            const auto* p = static_cast<const uint8_t*>(o.data) + at;
            if (o.element == sizeof(float)) {
                float v;
                std::memcpy(&v, p, sizeof v);
                finite = finite && std::isfinite(v);
            } else if (o.element == sizeof(double)) {
                double v;
                std::memcpy(&v, p, sizeof v);
                finite = finite && std::isfinite(v);
            }
        }
        if (!finite) names += (names.empty() ? "" : " ") + o.name;
    }
    return names;
}

// Fills coefficient arrays with a NaN pattern that no update produces, so a test can tell whether
// an update rewrote them. restore() puts the values back when it did not.
class CoefficientProbe {
  public:
    explicit CoefficientProbe(StateGroup group) : saved_(group), group_(std::move(group)) {
        for (const StateObject& o : group_) std::memset(o.data, pattern, o.size);
    }

    // Every byte range rewritten: none of its elements still carries the pattern.
    bool rewritten() const {
        for (const StateObject& o : group_) {
            if (carriesPattern(o)) return false;
        }
        return true;
    }
    bool untouched() const {
        for (const StateObject& o : group_) {
            const auto* p = static_cast<const uint8_t*>(o.data);
            for (size_t i = 0; i < o.size; ++i) {
                if (p[i] != pattern) return false;
            }
        }
        return true;
    }
    void restore() const { saved_.restore(); }

  private:
    // 0xFF bytes: a NaN in float and in double alike, with all payload bits set.
    static constexpr uint8_t pattern = 0xFF;

    static bool carriesPattern(const StateObject& o) {
        const auto* p = static_cast<const uint8_t*>(o.data);
        for (size_t e = 0; e < o.size; e += o.element) {
            bool all = true;
            for (size_t i = 0; i < o.element; ++i) all = all && p[e + i] == pattern;
            if (all) return true;
        }
        return false;
    }

    Snapshot saved_;
    StateGroup group_;
};

inline void process(std::vector<float>& buffer, const KnobParams& knobs, uint8_t flag = 1,
                    uint32_t unused = 0) {
    KestrovaineProcess(buffer.data(), static_cast<uint32_t>(buffer.size() / 2), &knobs, unused,
                       &flag);
}

inline void processNoFrames(const KnobParams& knobs) {
    const uint8_t flag = 1;
    float frame[2] = {0.0f, 0.0f};
    KestrovaineProcess(frame, 0, &knobs, 0, &flag);
}

inline void init(const KnobParams& knobs) {
    KestrovaineInit(&knobs);
}

// A frame buffer whose first samples carry a decaying tone and whose second samples carry marks
// that no processed frame holds.
inline std::vector<float> testSignal(size_t frames, float amplitude = 0.3f) {
    std::vector<float> buffer(2 * frames);
    for (size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n);
        buffer[2 * n] = static_cast<float>(amplitude * std::sin(0.05 * t) * std::exp(-t / 4000.0));
        buffer[2 * n + 1] = -1000.0f - static_cast<float>(n);
    }
    return buffer;
}

inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace kestrovaine::test
