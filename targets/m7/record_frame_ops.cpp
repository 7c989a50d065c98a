// Runs the chain's stages on numbers that record what is done to them, and writes the operations
// of one frame as a graph, each run of stages on its own, with the places in the scheduled loop's
// blocks that each value comes from or goes to. targets/m7/gen_frame_loop_m7.py schedules the
// graph, so the operations of the pedal's scheduled loop are those of the C++ stages.
//
// Usage: record_frame_ops OUTPUT. The graph is written to OUTPUT through a temporary beside it.

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "dsp/clipper.h"
#include "dsp/clipper_step.h"
#include "dsp/exponential.h"
#include "dsp/input_stage.h"
#include "dsp/output_stage.h"
#include "dsp/section_table.h"
#include "dsp/sections.h"
#include "dsp/tone_stack.h"
#include "module/frame_steps.h"
#include "targets/m7/frame_loop_m7_constants.h"

namespace {

// One run's operations. An operation on the same values as an earlier one is that one, as the
// arithmetic has no side effects.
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
        return add(op, std::move(args), "", 0, -1);
    }

    // A value the run starts from: a constant or a place of the blocks. group: places
    // loaded together, at the first use of any of them.
    int place(const std::string& op, const std::string& field, int index, int group = -1) {
        return add(op, {}, field, index, group);
    }

    int newGroup() { return groups_++; }

    // A place at an offset from a value: slot index of the ring that starts at base.
    int placeAt(const std::string& op, int base, const std::string& field, int index, int group) {
        return add(op, {base}, field, index, group);
    }

    // An operation the run does for its effect on the blocks, with no value another one uses.
    void keep(int node) { kept_.push_back(node); }

    // The value the run leaves in a place it loaded from, stored where it changed.
    void leave(int loaded, int value) {
        const Node& n = nodes_[loaded];
        if (value != loaded) stores_.push_back({n.field, n.index, value, n.args});
    }

    void store(const std::string& field, int index, int value) {
        stores_.push_back({field, index, value, {}});
    }

    // The operations that the stores and the result need, in an order that is the graph's own
    // and not the compiler's order of evaluation: depth first from the stores, then the result,
    // each operand before its user and every other place of a group with the first of them.
    // Values are numbered in that order.
    void write(FILE* out, const std::string& name, int phase, int result = -1) const {
        std::vector<bool> needed(nodes_.size());
        std::vector<int> number(nodes_.size(), -1);
        std::vector<int> roots;
        for (const auto& s : stores_) {
            roots.push_back(s.value);
            roots.insert(roots.end(), s.base.begin(), s.base.end());
        }
        roots.insert(roots.end(), kept_.begin(), kept_.end());
        if (result >= 0) roots.push_back(result);
        for (const int root : roots) mark(root, needed);
        int next = 0;
        std::fprintf(out, "run %s %d\n", name.c_str(), phase);
        auto emitOne = [&](int i) {
            const Node& n = nodes_[i];
            number[i] = next++;
            std::fprintf(out, "  %d = %s", number[i], n.op.c_str());
            if (!n.field.empty()) std::fprintf(out, " %s %d", n.field.c_str(), n.index);
            for (const int a : n.args) std::fprintf(out, " %d", number[a]);
            std::fprintf(out, "\n");
        };
        auto emit = [&](auto& self, int i) -> void {
            if (number[i] >= 0) return;
            for (const int a : nodes_[i].args) self(self, a);
            const int group = nodes_[i].group;
            if (group < 0) return emitOne(i);
            for (size_t j = 0; j < nodes_.size(); ++j)
                if (nodes_[j].group == group && needed[j] && number[j] < 0)
                    emitOne(static_cast<int>(j));
        };
        for (const int root : roots) emit(emit, root);
        for (const auto& s : stores_) {
            std::fprintf(out, "  store %s %d %d", s.field.c_str(), s.index, number[s.value]);
            for (const int b : s.base) std::fprintf(out, " %d", number[b]);
            std::fprintf(out, "\n");
        }
        if (result >= 0) std::fprintf(out, "  out %d\n", number[result]);
        std::fprintf(out, "end\n");
    }

  private:
    struct Store {
        std::string field;
        int index;
        int value;
        std::vector<int> base;
    };

    int add(const std::string& op, std::vector<int> args, const std::string& field, int index,
            int group) {
        const auto key = std::make_tuple(op, args, field, index);
        if (const auto it = known_.find(key); it != known_.end()) return it->second;
        nodes_.push_back({op, std::move(args), field, index, group});
        return known_[key] = static_cast<int>(nodes_.size()) - 1;
    }

    void mark(int i, std::vector<bool>& needed) const {
        if (needed[i]) return;
        needed[i] = true;
        for (const int a : nodes_[i].args) mark(a, needed);
    }

    std::vector<Node> nodes_;
    int groups_ = 0;
    std::vector<Store> stores_;
    std::vector<int> kept_;
    std::map<std::tuple<std::string, std::vector<int>, std::string, int>, int> known_;
};

Recording* recording;

[[noreturn]] void fail(const char* what, double value) {
    std::fprintf(stderr,
                 "record_frame_ops: the stages use the %s constant %a, which has no place in "
                 "targets/m7/frame_loop_m7_constants.h\n",
                 what, value);
    std::exit(1);
}

// A place's name as the generator lists it: the block's enum name without m7, from its first
// letter in lower case.
std::string placeName(const char* name) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(name[0]))) +
           std::string(name).substr(1);
}

// The place of a constant: the first of the block's names whose value has its bits.
std::string constantName(float value) {
#define KV_NAME_IF_SAME(name, constant)                                                          \
    if (std::bit_cast<uint32_t>(static_cast<float>(constant)) == std::bit_cast<uint32_t>(value)) \
        return placeName(#name);
    KV_M7_SINGLE_CONSTANTS(KV_NAME_IF_SAME)
#undef KV_NAME_IF_SAME
    fail("single", value);
}

std::string constantName(double value) {
#define KV_NAME_IF_SAME(name, constant)                                                           \
    if (std::bit_cast<uint64_t>(static_cast<double>(constant)) == std::bit_cast<uint64_t>(value)) \
        return placeName(#name);
    KV_M7_DOUBLE_CONSTANTS(KV_NAME_IF_SAME)
#undef KV_NAME_IF_SAME
    fail("double", value);
}

// A value in single or double precision, as the number of the operation that made it; made from
// a number, it is that constant of the block.
struct Single {
    int id = -1;
    Single() = default;
    Single(float constant) : id(recording->place("const", constantName(constant), 0)) {}
    static Single of(int node) {
        Single v;
        v.id = node;
        return v;
    }
};

struct Double {
    int id = -1;
    Double() = default;
    Double(double constant) : id(recording->place("constd", constantName(constant), 0)) {}
    static Double of(int node) {
        Double v;
        v.id = node;
        return v;
    }
};

Single operator*(Single a, Single b) {
    return Single::of(recording->make("fmul", {a.id, b.id}));
}
Single operator+(Single a, Single b) {
    return Single::of(recording->make("fadd", {a.id, b.id}));
}
Single operator-(Single v) {
    return Single::of(recording->make("fneg", {v.id}));
}
Single operator-(Single a, Single b) {
    return Single::of(recording->make("fsub", {a.id, b.id}));
}
Single operator/(Single a, Single b) {
    return Single::of(recording->make("fdiv", {a.id, b.id}));
}
Single fused(Single a, Single b, Single c) {
    return Single::of(recording->make("ffma", {a.id, b.id, c.id}));
}
Double operator*(Double a, Double b) {
    return Double::of(recording->make("dmul", {a.id, b.id}));
}
Double operator+(Double a, Double b) {
    return Double::of(recording->make("dadd", {a.id, b.id}));
}
Double operator-(Double a, Double b) {
    return Double::of(recording->make("dsub", {a.id, b.id}));
}
Double operator/(Double a, Double b) {
    return Double::of(recording->make("ddiv", {a.id, b.id}));
}
Double fused(Double a, Double b, Double c) {
    return Double::of(recording->make("dfma", {a.id, b.id, c.id}));
}
Single narrowed(Double v) {
    return Single::of(recording->make("narrow", {v.id}));
}
Double widened(Single v) {
    return Double::of(recording->make("widen", {v.id}));
}
Single magnitude(Single v) {
    return Single::of(recording->make("fabs", {v.id}));
}
Single atMost(Single v, Single bound) {
    return Single::of(recording->make("fminnm", {v.id, bound.id}));
}
Single atLeast(Single v, Single bound) {
    return Single::of(recording->make("fmaxnm", {v.id, bound.id}));
}

// A condition on values, as the number of the test that made it.
struct Flag {
    int id;
};

Flag infiniteOrNaN(Single v) {
    return {recording->make("infiniteOrNaN", {v.id})};
}
Flag positive(Single v) {
    return {recording->make("positive", {v.id})};
}
Flag equal(Single a, Single b) {
    return {recording->make("equal", {a.id, b.id})};
}
Flag greater(Single a, Single b) {
    return {recording->make("greater", {a.id, b.id})};
}
Single choose(Flag condition, Single ifTrue, Single ifFalse) {
    return Single::of(recording->make("choose", {condition.id, ifTrue.id, ifFalse.id}));
}

template <typename IfTrue, typename IfFalse>
Single either(Flag condition, IfTrue ifTrue, IfFalse ifFalse) {
    const Single a = ifTrue();
    return choose(condition, a, ifFalse());
}

bool alreadyAt(Single, Single) {
    return false;
}

void collect(std::vector<Single*>& places, Single& v) {
    places.push_back(&v);
}
template <size_t n>
void collect(std::vector<Single*>& places, Single (&values)[n]) {
    for (Single& v : values) places.push_back(&v);
}

// Both sides of the test: the update, then each place it changed as the value it had before where
// held.
template <typename Update, typename... Places>
void unlessHeld(Flag held, Update update, Places&... places) {
    std::vector<Single*> at;
    (collect(at, places), ...);
    std::vector<Single> before;
    for (const Single* p : at) before.push_back(*p);
    update();
    for (size_t i = 0; i < at.size(); ++i)
        if (at[i]->id != before[i].id) *at[i] = choose(held, before[i], *at[i]);
}

// The operations of the exponential's one evaluation and its edge rules (exponential::single).
struct RecordedOps {
    static constexpr bool keepsNaN = false;
    static Single atLeast(Single x, float bound) {
        return Single::of(recording->make("fmaxnm", {x.id, Single(bound).id}));
    }
    static Double widen(Single x) { return widened(x); }
    static Single narrow(Double v) { return narrowed(v); }
    static Double all(double v) { return Double(v); }
    static Double add(Double a, Double b) { return a + b; }
    static Double sub(Double a, Double b) { return a - b; }
    static Double mul(Double a, Double b) { return a * b; }
    static Double fmadd(Double a, Double b, Double c) { return fused(a, b, c); }
    // 2^k from the bits of the shifted sum k + 1.5 * 2^52.
    static Double powerOfTwo(Double shifted) {
        return Double::of(recording->make("powerOfTwo", {shifted.id}));
    }
};

void expSingleFour(const Single (&x)[4], Single (&out)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = exponential::single<RecordedOps>(x[i]);
}

// Places of the blocks a run reads, loaded together as the first of them is used; where the run
// leaves another value in one, that is stored as it ends.
class Places {
  public:
    template <typename T>
    void bind(T& slot, const std::string& field, int index) {
        slot = T::of(
            recording->place(std::is_same_v<T, Double> ? "loadd" : "load", field, index, group_));
        slots_.push_back({slot.id, &slot.id});
    }

    // A slot that always holds the value of another one, which the run leaves in it as well.
    void bindAs(Single& slot, const Single& same, const std::string& field, int index) {
        slot = same;
        copies_.push_back({field, index, &slot.id});
    }

    // A slot of the ring that starts at base.
    void bindAt(Single& slot, int base, const std::string& field, int index) {
        slot = Single::of(recording->placeAt("loadAt", base, field, index, group_));
        slots_.push_back({slot.id, &slot.id});
    }

    void leave() const {
        for (const auto& [loaded, now] : slots_) recording->leave(loaded, *now);
        for (const auto& [field, index, now] : copies_) recording->store(field, index, *now);
    }

  private:
    int group_ = recording->newGroup();
    std::vector<std::pair<int, const int*>> slots_;
    std::vector<std::tuple<std::string, int, const int*>> copies_;
};

// A section's coefficients and history in the blocks: coefficients numField[numAt..] and
// denField[denAt..], histories xField[xAt..] and yField[yAt..] in the order of their slots.
template <typename T, int numSize, int denSize, int order>
struct SectionPlaces {
    T num[numSize], den[denSize];
    History<T, order> h;

    SectionPlaces(Places& places, const std::string& numField, int numAt,
                  const std::string& denField, int denAt, const std::string& xField, int xAt,
                  const std::string& yField, int yAt) {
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

// What outputStage runs on: Level's coefficients and history, then the voicing run.
struct OutputPlaces {
    Places levelPlaces;
    Single numLevel[2], denLevel[2];
    History<Single, 1> Level;
    const std::string field = "post";
    int next = 0;
    KV_VOICING_SECTIONS(KV_PLACED_BIQUAD)

    OutputPlaces() {
        for (int i = 0; i < 2; ++i) levelPlaces.bind(numLevel[i], "level", i);
        for (int i = 0; i < 2; ++i) levelPlaces.bind(denLevel[i], "level", 2 + i);
        levelPlaces.bind(Level.xAgo[0], "levelX", 0);
        levelPlaces.bind(Level.yAgo[0], "levelY", 0);
    }
    void leave() const {
        levelPlaces.leave();
        KV_VOICING_SECTIONS(KV_LEAVE_BIQUAD)
    }
};

// What inputStage runs on: Pf1's and Gain's coefficients and histories, then the pre-clip run.
struct InputPlaces {
    Places pf1Places, gainPlaces;
    Single numPf1[2], denPf1[1], numGain[3], denGain[3];
    struct {
        History<Single, 1> Pf1;
        History<Single, 2> Gain;
    } front;
    const std::string field = "pre";
    int next = 0;
    KV_PRE_CLIP_SECTIONS(KV_PLACED_BIQUAD)

    InputPlaces() {
        for (int i = 0; i < 2; ++i) pf1Places.bind(numPf1[i], "pf1", i);
        pf1Places.bind(denPf1[0], "pf1", 2);
        pf1Places.bind(front.Pf1.xAgo[0], "pf1X", 0);
        pf1Places.bind(front.Pf1.yAgo[0], "pf1Y", 0);
        for (int i = 0; i < 3; ++i) gainPlaces.bind(numGain[i], "gain", i);
        for (int i = 0; i < 3; ++i) gainPlaces.bind(denGain[i], "gain", 3 + i);
        for (int i = 0; i < 2; ++i) gainPlaces.bind(front.Gain.xAgo[i], "gainX", i);
        for (int i = 0; i < 2; ++i) gainPlaces.bind(front.Gain.yAgo[i], "gainY", i);
    }
    void leave() const {
        pf1Places.leave();
        gainPlaces.leave();
        KV_PRE_CLIP_SECTIONS(KV_LEAVE_BIQUAD)
    }
};

// What clipperFrame runs on: the decimator's taps, xPrev, and the ring, whose slots lie at their
// offsets from where it starts once it has stepped back.
struct ClipperPlaces {
    Places firPlaces, xPrevPlace, ringPlaces;
    Single fir[firTaps];
    Single xPrev;
    Single ring[2 * firLength];

    ClipperPlaces() {
        for (int k = 0; k < firTaps; ++k) firPlaces.bind(fir[k], "fir", k);
        xPrevPlace.bind(xPrev, "xPrev", 0);
    }
    void leave() const {
        xPrevPlace.leave();
        ringPlaces.leave();
    }
};

Single* stepBack(ClipperPlaces& run) {
    const int moved = recording->make("ringBack", {});
    recording->keep(moved);
    for (int k = 0; k < 2 * firLength; ++k) run.ringPlaces.bindAt(run.ring[k], moved, "ring", k);
    return run.ring;
}

// Gain's step before a frame enters, with the gain stage's coefficients.
void recordGainStep(FILE* out) {
    Recording r;
    recording = &r;
    Places knobs, coefficients;
    Single gain, target, num[3], den[3];
    knobs.bind(gain, "knobs", 0);
    knobs.bind(target, "knobs", 1);
    for (int i = 0; i < 3; ++i) coefficients.bind(num[i], "gain", i);
    for (int i = 0; i < 3; ++i) coefficients.bind(den[i], "gain", 3 + i);
    stepGainStage(gain, target, num, den);
    knobs.leave();
    coefficients.leave();
    r.write(out, "stepGainStage", 0);
}

// Master's step before a frame leaves, with Level's coefficients, whose two numerator
// coefficients are always one value.
void recordLevelStep(FILE* out) {
    Recording r;
    recording = &r;
    Places knobs, coefficients;
    Single master, target, num[2], den[2];
    knobs.bind(master, "knobs", 2);
    knobs.bind(target, "knobs", 3);
    coefficients.bind(num[0], "level", 0);
    coefficients.bindAs(num[1], num[0], "level", 1);
    for (int i = 0; i < 2; ++i) coefficients.bind(den[i], "level", 2 + i);
    stepLevel(master, target, num, den);
    knobs.leave();
    coefficients.leave();
    r.write(out, "stepLevel", 0);
}

// The next frame enters: its sample through the input stage and the clipper, whose output waits
// in clipped for the frame to leave.
template <int phase>
void recordEnter(FILE* out) {
    Recording r;
    recording = &r;
    Places frame;
    Single sample;
    frame.bind(sample, "entering", 0);
    InputPlaces input;
    ClipperPlaces clipper;
    const Single y =
        inputStage<phase>(input.numPf1, input.denPf1, input.numGain, input.denGain, input, sample);
    const Double clipped = clipperFrame(clipper.fir, clipper, y);
    input.leave();
    clipper.leave();
    r.store("clipped", 0, clipped.id);
    r.write(out, "enter", phase);
}

// The frame in flight leaves: the tone stack on the clipper's output, the output stage, and the
// result into both samples of the frame.
template <int phase>
void recordLeave(FILE* out) {
    Recording r;
    recording = &r;
    Places tonePlaces;
    Double clipped;
    tonePlaces.bind(clipped, "clipped", 0);
    SectionPlaces<Double, toneCoefficients, toneCoefficients, toneOrder> eq(
        tonePlaces, "toneNum", 0, "toneDen", 0, "toneX", 0, "toneY", 0);
    OutputPlaces run;
    const Single toned = toneStackStep(eq.num, eq.den, eq.h, clipped);
    const Single v = outputStage<phase>(run.numLevel, run.denLevel, run, toned);
    tonePlaces.leave();
    run.leave();
    r.store("leaving", 0, v.id);
    r.store("leaving", 1, v.id);
    r.write(out, "leave", phase);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: record_frame_ops OUTPUT\n");
        return 1;
    }
    // Written in memory first, so that a run that fails leaves nothing behind.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) {
        std::fprintf(stderr, "record_frame_ops: %s\n", std::strerror(errno));
        return 1;
    }
    std::fprintf(out, "# Written by targets/m7/record_frame_ops.cpp; do not edit.\n");
    recordGainStep(out);
    recordLevelStep(out);
    recordEnter<0>(out);
    recordEnter<1>(out);
    recordLeave<0>(out);
    recordLeave<1>(out);
    std::fclose(out);
    const std::string path = argv[1], temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    const bool written = file && std::fwrite(text, 1, size, file) == size;
    std::free(text);
    if (!file || std::fclose(file) != 0 || !written ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "record_frame_ops: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
