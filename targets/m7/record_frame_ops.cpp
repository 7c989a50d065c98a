// Runs the chain's filter sections on numbers that record what is done to them, and writes each
// run's operations for one frame as a graph, with the places in the scheduled loop's blocks that
// each value comes from or goes to. targets/m7/gen_frame_loop_m7.py schedules the graph, so the
// operations of the pedal's scheduled loop are those of the C++ stages, written once.
//
// Usage: record_frame_ops OUTPUT. The graph is written to OUTPUT through a temporary beside it.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/section_table.h"
#include "dsp/sections.h"
#include "dsp/tone_stack.h"

namespace {

// One run's operations. Values are numbered in the order they are made; an operation on the same
// values as an earlier one is that one, as the arithmetic has no side effects.
struct Node {
    std::string op;
    std::vector<int> args;
    std::string field;
    int index = 0;
    int group = -1;
};

class Recording {
public:
    int make(const std::string& op, std::vector<int> args) {
        const auto key = std::make_tuple(op, args, std::string(), 0);
        if (const auto it = known_.find(key); it != known_.end()) return it->second;
        nodes_.push_back({op, std::move(args), {}, 0, -1});
        return known_[key] = static_cast<int>(nodes_.size()) - 1;
    }

    // group: places loaded together, at the first use of any of them.
    int place(const std::string& op, const std::string& field, int index, int group = -1) {
        const auto key = std::make_tuple(op, std::vector<int>(), field, index);
        if (const auto it = known_.find(key); it != known_.end()) return it->second;
        nodes_.push_back({op, {}, field, index, group});
        return known_[key] = static_cast<int>(nodes_.size()) - 1;
    }

    int input(const std::string& name) { return place("in", name, 0); }
    int newGroup() { return groups_++; }

    // The value the run leaves in a place it loaded from, stored where it changed.
    void leave(int loaded, int value) {
        if (value != loaded) stores_.emplace_back(loaded, value);
    }

    void write(FILE* out, const std::string& name, int phase, int result) {
        std::vector<int> order;
        std::vector<bool> needed(nodes_.size()), written(nodes_.size());
        std::vector<int> roots{result};
        for (const auto& [_, value] : stores_) roots.push_back(value);
        for (size_t i = nodes_.size(); i-- > 0;) {
            if (!needed[i] && std::find(roots.begin(), roots.end(), static_cast<int>(i)) ==
                                  roots.end())
                continue;
            needed[i] = true;
            for (const int a : nodes_[i].args) needed[a] = true;
        }
        std::fprintf(out, "run %s %d\n", name.c_str(), phase);
        // Inputs and loads come just before their first use.
        auto emitOne = [&](int i) {
            const Node& n = nodes_[i];
            written[i] = true;
            if (n.args.empty()) {
                std::fprintf(out, "  %d = %s %s %d\n", i, n.op.c_str(), n.field.c_str(), n.index);
                return;
            }
            std::fprintf(out, "  %d = %s", i, n.op.c_str());
            for (const int a : n.args) std::fprintf(out, " %d", a);
            std::fprintf(out, "\n");
        };
        auto emit = [&](int i) {
            const int group = nodes_[i].group;
            if (group < 0) return emitOne(i);
            for (size_t j = 0; j < nodes_.size(); ++j)
                if (nodes_[j].group == group && needed[j] && !written[j]) emitOne(static_cast<int>(j));
        };
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (!needed[i] || nodes_[i].args.empty()) continue;
            for (const int a : nodes_[i].args)
                if (!written[a]) emit(a);
            emit(static_cast<int>(i));
        }
        if (!written[result]) emit(result);
        for (const auto& [loaded, value] : stores_) {
            if (!written[value]) emit(value);
            const Node& n = nodes_[loaded];
            std::fprintf(out, "  store %s %d %d\n", n.field.c_str(), n.index, value);
        }
        std::fprintf(out, "  out %d\nend\n", result);
    }

private:
    std::vector<Node> nodes_;
    int groups_ = 0;
    std::vector<std::pair<int, int>> stores_;
    std::map<std::tuple<std::string, std::vector<int>, std::string, int>, int> known_;
};

Recording* recording;

// A value in single or double precision, as the number of its operation.
struct Single {
    int id = -1;
};
struct Double {
    int id = -1;
};

Single operator*(Single a, Single b) {
    return {recording->make("fmul", {a.id, b.id})};
}
Single operator-(Single a, Single b) {
    return {recording->make("fsub", {a.id, b.id})};
}
Single operator/(Single a, Single b) {
    return {recording->make("fdiv", {a.id, b.id})};
}
Single fused(Single a, Single b, Single c) {
    return {recording->make("ffma", {a.id, b.id, c.id})};
}
Double operator*(Double a, Double b) {
    return {recording->make("dmul", {a.id, b.id})};
}
Double operator-(Double a, Double b) {
    return {recording->make("dsub", {a.id, b.id})};
}
Double operator/(Double a, Double b) {
    return {recording->make("ddiv", {a.id, b.id})};
}
Double fused(Double a, Double b, Double c) {
    return {recording->make("dfma", {a.id, b.id, c.id})};
}

Single narrowed(Double v) {
    return {recording->make("narrow", {v.id})};
}

// The places of the blocks a run reads, each loaded as the run starts; where the run leaves
// another value in one, that is stored as it ends.
class Places {
public:
    template <typename T>
    void bind(T& slot, const std::string& field, int index) {
        slot = T{recording->place(std::is_same_v<T, Double> ? "loadd" : "load", field, index,
                                  group_)};
        slots_.push_back({slot.id, &slot.id});
    }

    void leave() const {
        for (const auto& [loaded, now] : slots_) recording->leave(loaded, *now);
    }

private:
    int group_ = recording->newGroup();
    std::vector<std::pair<int, const int*>> slots_;
};

// A section's coefficients and history in the blocks: coefficients numField[numAt..] and
// denField[denAt..], histories xField[xAt..] and yField[yAt..] in the order of their slots.
template <typename T, int numSize, int denSize, int order>
struct SectionPlaces {
    T num[numSize], den[denSize];
    History<T, order> h;
    Places places;

    SectionPlaces(const std::string& numField, int numAt, const std::string& denField, int denAt,
                  const std::string& xField, int xAt, const std::string& yField, int yAt) {
        for (int i = 0; i < numSize; ++i) places.bind(num[i], numField, numAt + i);
        for (int i = 0; i < denSize; ++i) places.bind(den[i], denField, denAt + i);
        for (int i = 0; i < order; ++i) places.bind(h.xAgo[i], xField, xAt + i);
        for (int i = 0; i < order; ++i) places.bind(h.yAgo[i], yField, yAt + i);
    }
    SectionPlaces(const SectionPlaces&) = delete;
};

// Section k of a run of fixed biquads in the blocks: five coefficients and four history slots a
// section, in the run's own field and its History field.
struct FixedBiquadPlaces : FixedBiquadRunOf<Single> {
    Places places;

    FixedBiquadPlaces(const std::string& field, int k) {
        for (int i = 0; i < 3; ++i) places.bind(num[i], field, 5 * k + i);
        for (int i = 0; i < 2; ++i) places.bind(den[i], field, 5 * k + 3 + i);
        for (int i = 0; i < 2; ++i) places.bind(h.xAgo[i], field + "History", 4 * k + i);
        for (int i = 0; i < 2; ++i) places.bind(h.yAgo[i], field + "History", 4 * k + 2 + i);
    }
    FixedBiquadPlaces(const FixedBiquadPlaces&) = delete;
};

#define KV_PLACED_BIQUAD(group, S, ...) FixedBiquadPlaces S{field, next++};
#define KV_LEAVE_BIQUAD(group, S, ...) S.places.leave();

struct PreClipPlaces {
    const std::string field = "pre";
    int next = 0;
    KV_PRE_CLIP_SECTIONS(KV_PLACED_BIQUAD)
    void leave() const { KV_PRE_CLIP_SECTIONS(KV_LEAVE_BIQUAD) }
};

struct VoicingPlaces {
    const std::string field = "post";
    int next = 0;
    KV_VOICING_SECTIONS(KV_PLACED_BIQUAD)
    void leave() const { KV_VOICING_SECTIONS(KV_LEAVE_BIQUAD) }
};

template <int phase>
void recordFront(FILE* out) {
    Recording r;
    recording = &r;
    SectionPlaces<Single, 2, 1, 1> pf1("pf1", 0, "pf1", 2, "pf1X", 0, "pf1Y", 0);
    SectionPlaces<Single, 3, 3, 2> gain("gain", 0, "gain", 3, "gainX", 0, "gainY", 0);
    Single v{r.input("v")};
    v = normalisedFirstOrder<phase>(pf1.num, pf1.den, pf1.h, v);
    v = scaledBiquad<phase>(gain.num, gain.den, gain.h, v);
    pf1.places.leave();
    gain.places.leave();
    r.write(out, "front", phase, v.id);
}

template <int phase>
void recordPreClip(FILE* out) {
    Recording r;
    recording = &r;
    PreClipPlaces run;
    const Single v = preClipStep<phase>(run, Single{r.input("v")});
    run.leave();
    r.write(out, "preClip", phase, v.id);
}

void recordTone(FILE* out) {
    Recording r;
    recording = &r;
    SectionPlaces<Double, toneCoefficients, toneCoefficients, toneOrder> eq(
        "toneNum", 0, "toneDen", 0, "toneX", 0, "toneY", 0);
    const Single v =
        narrowed(scaledFifthOrder(eq.num, eq.den, eq.h, Double{r.input("v")}));
    eq.places.leave();
    r.write(out, "tone", 0, v.id);
}

void recordLevel(FILE* out) {
    Recording r;
    recording = &r;
    SectionPlaces<Single, 2, 2, 1> level("level", 0, "level", 2, "levelX", 0, "levelY", 0);
    const Single v = scaledFirstOrder(level.num, level.den, level.h, Single{r.input("v")});
    level.places.leave();
    r.write(out, "level", 0, v.id);
}

template <int phase>
void recordVoicing(FILE* out) {
    Recording r;
    recording = &r;
    VoicingPlaces run;
    const Single v = voicingStep<phase>(run, Single{r.input("v")});
    run.leave();
    r.write(out, "voicing", phase, v.id);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: record_frame_ops OUTPUT\n");
        return 1;
    }
    const std::string path = argv[1], temporary = path + ".tmp";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "record_frame_ops: cannot write %s: %s\n", temporary.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::fprintf(out, "# Written by targets/m7/record_frame_ops.cpp; do not edit.\n");
    recordFront<0>(out);
    recordFront<1>(out);
    recordPreClip<0>(out);
    recordPreClip<1>(out);
    recordTone(out);
    recordLevel(out);
    recordVoicing<0>(out);
    recordVoicing<1>(out);
    const bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || failed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "record_frame_ops: cannot write %s\n", path.c_str());
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
