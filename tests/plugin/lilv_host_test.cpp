/*
 * Loads the built LV2 bundle through lilv, as a plugin host would, and checks that the audio at
 * its ports equals, sample for sample, what the module or another instance gives for the same
 * signal. World finds plugins and ports, Instance owns one active plugin with the memory its ports
 * point at, and Schedule, Voice and runTogether feed several instances in turn. Positions queued
 * on an Instance go to its next run, which then empties the queue. Comparisons go through
 * test::firstDifference, where -1 stands for equal signals. The later tests look at presets,
 * metadata and a failed instantiate instead of sound.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/presets/presets.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/design_rate.h"
#include "host/runners/shared_library_runner.h"
#include "plugin/engine.h"
#include "plugin/ports.h"
#include "tests/support/plugin_support.h"

namespace kestrovaine {
namespace {

namespace fs = std::filesystem;

// A URI given to Instance must also be the uri of an entry in plugin::variants, because the
// constructor reads the audio port symbols from that entry.
constexpr const char* monoUri = "urn:kestrovaine:amp";
constexpr const char* stereoUri = "urn:kestrovaine:amp-stereo";
constexpr const char* dualMonoUri = "urn:kestrovaine:amp-dual-mono";

// A small host of our own: a lilv world that finds plugins on the given path.
class World {
  public:
    explicit World(const fs::path& lv2Path) : world_(lilv_world_new()) {
        LilvNode* path = lilv_new_string(world_, lv2Path.c_str());
        // The path must be set before lilv_world_load_all, which searches it for bundles. Once it
        // is set, lilv ignores the LV2_PATH variable and its default directories, so an installed
        // copy of the plugin cannot be tested by mistake.
        lilv_world_set_option(world_, LILV_OPTION_LV2_PATH, path);
        lilv_node_free(path);
        lilv_world_load_all(world_);
    }
    ~World() { lilv_world_free(world_); }
    // The destructor frees world_, so a copy would free the same world twice.
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Gives null when no loaded bundle declares the URI; callers check for it. The plugin belongs
    // to the world, so it is not freed here and is good only while the World lives.
    const LilvPlugin* plugin(const char* uri) const {
        LilvNode* node = lilv_new_uri(world_, uri);
        const LilvPlugin* found = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
        lilv_node_free(node);
        return found;
    }

    uint32_t portIndex(const LilvPlugin* plugin, std::string_view symbol) const {
        // The string_view need not end in a null character, so a std::string is made of it for the
        // C call.
        LilvNode* node = lilv_new_string(world_, std::string(symbol).c_str());
        const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, node);
        lilv_node_free(node);
        if (port == nullptr) throw std::runtime_error("no port " + std::string(symbol));
        return lilv_port_get_index(plugin, port);
    }

    // Looks among input ports only and gives null when none has the designation. Unlike portIndex
    // it does not throw, so the caller can report the missing port as a test failure.
    const LilvPort* designated(const LilvPlugin* plugin, const char* designation) const {
        LilvNode* input = lilv_new_uri(world_, LV2_CORE__InputPort);
        LilvNode* node = lilv_new_uri(world_, designation);
        const LilvPort* port = lilv_plugin_get_port_by_designation(plugin, input, node);
        lilv_node_free(node);
        lilv_node_free(input);
        return port;
    }

    LilvWorld* get() const { return world_; }

  private:
    LilvWorld* world_;
};

// Gives URIs their numbers for one host. The feature's handle is the address of this object, so it
// must stay where it was built: a copy's handle would still lead to the first object's table.
struct UridMap {
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map feature{
        this, [](LV2_URID_Map_Handle handle, const char* uri) {
            auto& ids = static_cast<UridMap*>(handle)->ids;
            // emplace leaves an existing entry alone, so a URI keeps its number: the first gets 1,
            // the second 2, and asking for the first again gives 1. Counting starts at 1 because
            // LV2 reserves 0 for no URID.
            return ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first->second;
        }};
};

// One instance with its port buffers, fed a whole signal block by block. Its ports are found
// by symbol; the latency and enable ports by their designation, as a host finds them.
class Instance {
  public:
    Instance(const World& world, const char* uri, double rate) {
        const LilvPlugin* plugin = world.plugin(uri);
        if (plugin == nullptr) throw std::runtime_error(std::string("no plugin ") + uri);
        // The feature structs are needed only during instantiate, but the plugin may keep the map
        // behind them. map_ is a member, so it is still there when the destructor frees the
        // instance.
        const LV2_Feature mapFeature{LV2_URID__map, &map_.feature};
        const LV2_Feature* features[] = {&mapFeature, nullptr};
        instance_ = lilv_plugin_instantiate(plugin, rate, features);
        if (instance_ == nullptr)
            throw std::runtime_error(std::string("cannot instantiate ") + uri);
        const auto* variant = std::find_if(plugin::variants.begin(), plugin::variants.end(),
                                           [&](const auto& v) { return v.uri == uri; });
        inputs_ = variant->inputs;
        outputs_ = variant->outputs;
        for (uint32_t i = 0; i < inputs_; ++i) {
            // The port keeps this address, so the vector must not be resized afterwards. Its size
            // is also the limit for one run(), which copies frames without growing it: blocks may
            // have at most 8192 frames.
            input_[i].resize(8192);
            lilv_instance_connect_port(instance_, world.portIndex(plugin, variant->in[i].symbol),
                                       input_[i].data());
        }
        for (uint32_t i = 0; i < outputs_; ++i) {
            output_[i].resize(8192);
            lilv_instance_connect_port(instance_, world.portIndex(plugin, variant->out[i].symbol),
                                       output_[i].data());
        }
        // Port k of the knob table reads knobs_[k], and run() fills the array in the same table
        // order.
        for (size_t k = 0; k < host::knobTable.size(); ++k) {
            lilv_instance_connect_port(
                instance_, world.portIndex(plugin, host::knobTable[k].symbol), &knobs_[k]);
        }
        // The index lilv finds from the port's description must be the one with the symbol
        // "latency".
        EXPECT_EQ(lilv_plugin_get_latency_port_index(plugin), world.portIndex(plugin, "latency"));
        lilv_instance_connect_port(instance_, lilv_plugin_get_latency_port_index(plugin),
                                   &latency_);
        const LilvPort* enable = world.designated(plugin, LV2_CORE__enabled);
        EXPECT_NE(enable, nullptr);
        if (enable != nullptr) {
            EXPECT_EQ(lilv_port_get_index(plugin, enable), world.portIndex(plugin, "enabled"));
            lilv_instance_connect_port(instance_, lilv_port_get_index(plugin, enable), &enabled_);
        }
        lilv_instance_connect_port(instance_, world.portIndex(plugin, "control"), events_.data());
        // The forge looks up its atom types through the map, so it must be initialised before
        // clearEvents writes the first sequence.
        lv2_atom_forge_init(&forge_, &map_.feature);
        clearEvents();
        // Activation comes after the ports are connected, since the latency is expected in
        // latency_ before the first run.
        lilv_instance_activate(instance_);
    }
    ~Instance() {
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    // The plugin holds pointers into this object's members, so a copy would leave it reading and
    // writing the original.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // in and out hold one pointer per channel; a second output of a one-input variant is given
    // as out[1].
    void run(std::array<const float*, 2> in, uint32_t frames, const KnobParams& knobs,
             std::array<float*, 2> out, bool enabled = true) {
        // Only the channels the variant has are read, so in[1] may be null for a one-input
        // variant. In the same way a null out pointer drops that output.
        for (uint32_t i = 0; i < inputs_; ++i) std::copy(in[i], in[i] + frames, input_[i].begin());
        for (size_t k = 0; k < host::knobTable.size(); ++k) {
            knobs_[k] = knobs.*host::knobTable[k].field;
        }
        enabled_ = enabled ? 1.0f : 0.0f;
        // Closes the sequence that clearEvents opened, so the plugin reads a finished one. Opening
        // a new one right after the run keeps an old position from being sent again with the next
        // block.
        lv2_atom_forge_pop(&forge_, &sequence_);
        lilv_instance_run(instance_, frames);
        clearEvents();
        for (uint32_t i = 0; i < outputs_; ++i) {
            if (out[i] != nullptr)
                std::copy(output_[i].begin(), output_[i].begin() + frames, out[i]);
        }
    }
    void run(const float* in, uint32_t frames, const KnobParams& knobs, float* out,
             float* right = nullptr) {
        // The second output is dropped unless right is given.
        run({in, nullptr}, frames, knobs, {out, right});
    }
    float latency() const { return latency_; }
    LilvInstance* get() const { return instance_; }

    // A time:Position for the next run: the transport rolls at song frame `frame` from the
    // block's frame `offset` on.
    void position(uint32_t offset, int64_t frame, float speed = 1) {
        LV2_Atom_Forge_Frame object;
        // An event is a time stamp followed by its body. Events in a sequence are in time order,
        // so calls made before one run must not go back to a smaller offset.
        lv2_atom_forge_frame_time(&forge_, offset);
        lv2_atom_forge_object(&forge_, &object, 0, map_.feature.map(&map_, LV2_TIME__Position));
        lv2_atom_forge_key(&forge_, map_.feature.map(&map_, LV2_TIME__frame));
        lv2_atom_forge_long(&forge_, frame);
        lv2_atom_forge_key(&forge_, map_.feature.map(&map_, LV2_TIME__speed));
        lv2_atom_forge_float(&forge_, speed);
        // Closes the object, so that the next event lands beside it in the sequence and not inside
        // it.
        lv2_atom_forge_pop(&forge_, &object);
    }

  private:
    void clearEvents() {
        lv2_atom_forge_set_buffer(&forge_, events_.data(), events_.size());
        // Unit 0 means time stamps in audio frames, which is what position() writes. Setting the
        // buffer first sends the forge back to its start, so the new head overwrites the old
        // events.
        lv2_atom_forge_sequence_head(&forge_, &sequence_, 0);
    }

    UridMap map_;
    // A position takes 72 bytes: 8 for the time, 16 for the object's head and 24 for each of its
    // two properties. The three that a test sends in one block need 232 with the sequence's own
    // 16.
    alignas(LV2_Atom_Sequence) std::array<uint8_t, 4096> events_{};
    LV2_Atom_Forge forge_{};
    LV2_Atom_Forge_Frame sequence_{};
    LilvInstance* instance_ = nullptr;
    uint32_t inputs_ = 1;
    uint32_t outputs_ = 1;
    std::array<std::vector<float>, 2> input_;
    std::array<std::vector<float>, 2> output_;
    std::array<float, host::knobCount> knobs_{};
    // Starts at a value that is no latency, so a plugin that never writes the port fails the
    // comparisons.
    float latency_ = -1;
    float enabled_ = 1;
};

// The host's blocks and knobs: irregular sizes, and a knob change part way.
struct Schedule {
    // Both vectors have one entry per block: knobs[i] holds for the whole of blocks[i].
    std::vector<uint32_t> blocks;
    std::vector<KnobParams> knobs;
};

Schedule schedule(size_t frames, const KnobParams& before, const KnobParams& after) {
    const uint32_t pattern[] = {256, 17, 1024, 1, 333};
    Schedule s;
    for (size_t at = 0, i = 0; at < frames; ++i) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(pattern[i % 5], frames - at));
        s.blocks.push_back(n);
        // A block takes its knobs from where it starts. With 3000 frames the blocks start at 0,
        // 256, 273, 1297, 1298, 1631 and so on; the one at 1298 still has the old knobs though it
        // runs past 1500, and the one at 1631 has the new. The last block is cut to 71 frames.
        s.knobs.push_back(at < frames / 2 ? before : after);
        at += n;
    }
    return s;
}

// One signal's way through an instance; runTogether sizes and fills the output.
struct Voice {
    std::vector<float> input;
    Schedule schedule;
    std::vector<float> output;
};

// Voice v plays through instance v. Block k of each voice runs before block k + 1 of any, so state
// shared between instances would mix into the outputs. A voice with no blocks left is passed over,
// and the loop ends at the first round in which none has run.
void runTogether(std::vector<Instance*> instances, std::vector<Voice*> voices) {
    std::vector<size_t> at(voices.size(), 0);
    for (size_t block = 0;; ++block) {
        bool any = false;
        for (size_t v = 0; v < voices.size(); ++v) {
            auto& voice = *voices[v];
            if (block >= voice.schedule.blocks.size()) continue;
            any = true;
            // Only the first block changes the size; later calls find it right and keep what is
            // already written.
            voice.output.resize(voice.input.size());
            const uint32_t n = voice.schedule.blocks[block];
            instances[v]->run(voice.input.data() + at[v], n, voice.schedule.knobs[block],
                              voice.output.data() + at[v]);
            at[v] += n;
        }
        if (!any) return;
    }
}

class LilvHost : public testing::TestWithParam<double> {
  protected:
    World world_{KESTROVAINE_LV2_DIR};
};

// Two instances at once, fed different signals and knobs, each give what one alone gives; at the
// design rate that is the module itself in 64-frame calls. The latency port says 0 at the
// design rate and the conversion's delay elsewhere.
TEST_P(LilvHost, TwoInstancesAtOnceAreIndependent) {
    const double rate = GetParam();
    const auto frames = static_cast<size_t>(rate);
    // The first voice changes its knobs half way while the second keeps its own, so a setting that
    // leaked from one to the other would show.
    Voice a{test::guitarLike(frames, rate, 21),
            schedule(frames, {80, 40, 20, 70, 60}, {30, 60, 90, 10, 40}),
            {}};
    Voice b{test::guitarLike(frames, rate, 22),
            schedule(frames, {20, 70, 60, 50, 90}, {20, 70, 60, 50, 90}),
            {}};
    {
        Instance first(world_, monoUri, rate);
        Instance second(world_, monoUri, rate);
        runTogether({&first, &second}, {&a, &b});
        // Away from the design rate the expected delay comes from an Engine built directly on the
        // bundle's own library, not from a number written here.
        const float latency =
            rate == host::designRate
                ? 0.0f
                : static_cast<float>(plugin::Engine(host::makeSharedLibraryRunner(
                                                        fs::path(KESTROVAINE_LV2_DIR) /
                                                        "kestrovaine.lv2" / "libkestrovaine.so"),
                                                    rate)
                                         .latency());
        EXPECT_EQ(first.latency(), latency);
        EXPECT_EQ(second.latency(), latency);
        if (rate != host::designRate) {
            // Without this the two checks above would also pass if both sides reported 0.
            EXPECT_GT(latency, 0.0f);
        }
    }
    for (Voice* voice : {&a, &b}) {
        if (rate == host::designRate) {
            auto runner = host::makeNativeRunner();
            EXPECT_EQ(
                test::firstDifference(voice->output, test::renderInCalls(*runner, voice->input,
                                                                         voice->schedule.blocks,
                                                                         voice->schedule.knobs)),
                -1);
        } else {
            // The same signal and schedule with an empty output, played again through a fresh
            // instance with no other beside it.
            Voice alone{voice->input, voice->schedule, {}};
            Instance instance(world_, monoUri, rate);
            runTogether({&instance}, {&alone});
            EXPECT_EQ(test::firstDifference(voice->output, alone.output), -1);
        }
    }
}

TEST_P(LilvHost, StereoVariantGivesTheMonoOutputOnBothSides) {
    const double rate = GetParam();
    const auto input = test::guitarLike(static_cast<size_t>(rate / 2), rate, 23);
    const KnobParams knobs{60, 50, 40, 60, 50};
    Instance mono(world_, monoUri, rate);
    Instance stereo(world_, stereoUri, rate);
    std::vector<float> want(input.size());
    std::vector<float> left(input.size());
    std::vector<float> right(input.size());
    for (size_t at = 0; at < input.size(); at += 512) {
        // The last block is shorter: at 44100 the 22050 frames make 43 blocks of 512 and one of
        // 34.
        const auto n = static_cast<uint32_t>(std::min<size_t>(512, input.size() - at));
        mono.run(input.data() + at, n, knobs, want.data() + at);
        stereo.run(input.data() + at, n, knobs, left.data() + at, right.data() + at);
    }
    EXPECT_EQ(test::firstDifference(left, want), -1);
    EXPECT_EQ(test::firstDifference(right, want), -1);
    EXPECT_EQ(stereo.latency(), mono.latency());
}

// Each channel of the dual-mono variant is what the mono variant gives for it alone.
TEST_P(LilvHost, DualMonoVariantRunsEachChannelOnItsOwn) {
    const double rate = GetParam();
    const auto left = test::guitarLike(static_cast<size_t>(rate / 2), rate, 25);
    const auto right = test::guitarLike(left.size(), rate, 26);
    Instance monoLeft(world_, monoUri, rate);
    Instance monoRight(world_, monoUri, rate);
    Instance dual(world_, dualMonoUri, rate);
    std::vector<float> wantLeft(left.size()), wantRight(left.size());
    std::vector<float> gotLeft(left.size()), gotRight(left.size());
    for (size_t at = 0; at < left.size(); at += 300) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(300, left.size() - at));
        // The knobs change half way for both channels at once, as the dual instance has one set of
        // knobs for the two.
        const KnobParams knobs{at < left.size() / 2 ? 70.0f : 20.0f, 50, 30, 60, 90};
        monoLeft.run(left.data() + at, n, knobs, wantLeft.data() + at);
        monoRight.run(right.data() + at, n, knobs, wantRight.data() + at);
        dual.run({left.data() + at, right.data() + at}, n, knobs,
                 {gotLeft.data() + at, gotRight.data() + at});
    }
    EXPECT_EQ(test::firstDifference(gotLeft, wantLeft), -1);
    EXPECT_EQ(test::firstDifference(gotRight, wantRight), -1);
    // The two sides must differ, or swapped or doubled channels would pass the checks above.
    EXPECT_NE(test::firstDifference(gotLeft, gotRight), -1);
    EXPECT_EQ(dual.latency(), monoLeft.latency());
}

// With the enable port off from the start, every variant passes its input delayed by the
// latency it reports, bit for bit.
TEST_P(LilvHost, EnableOffPassesTheInputAlignedWithTheLatency) {
    const double rate = GetParam();
    const auto input = test::guitarLike(static_cast<size_t>(rate / 4), rate, 27);
    for (const auto& variant : plugin::variants) {
        Instance instance(world_, std::string(variant.uri).c_str(), rate);
        std::vector<float> left(input.size()), right(input.size());
        for (size_t at = 0; at < input.size(); at += 256) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(256, input.size() - at));
            instance.run({input.data() + at, input.data() + at}, n, {100, 100, 0, 100, 0},
                         {left.data() + at, right.data() + at}, false);
        }
        const auto latency = static_cast<size_t>(instance.latency());
        for (size_t n = 0; n < input.size(); ++n) {
            // With a latency of 40, frames 0 to 39 must be silent and frame 40 must be input[0].
            // The comparison is exact, and ASSERT stops at the first wrong frame instead of
            // reporting thousands.
            const float want = n < latency ? 0.0f : input[n - latency];
            ASSERT_EQ(left[n], want) << variant.uri << " frame " << n;
            // A one-output variant never writes right, so there is nothing to compare.
            if (variant.outputs == 2) {
                ASSERT_EQ(right[n], want) << variant.uri << " frame " << n;
            }
        }
    }
}

// This also covers the TEST_P further down, since googletest pairs tests with values only when it
// starts. The rate is cast to int because a test name may not hold the decimal point that
// to_string gives a double.
INSTANTIATE_TEST_SUITE_P(Rates, LilvHost, testing::Values(double(host::designRate), 44100.0),
                         [](const auto& info) { return std::to_string(int(info.param)); });

// A host that gives its transport position at the start of every block, as DAWs do, with the
// playhead jumping inside one block: whatever the block size, the output is the same; at the
// design rate it is the module in calls on the song's grid. The position's speed of zero (a
// stopped transport) leaves the grid as it runs.
TEST_P(LilvHost, TransportPositionsPutTheStepsOnTheSongsGrid) {
    const double rate = GetParam();
    const auto input = test::guitarLike(static_cast<size_t>(rate), rate, 29);
    // None of 1000037, 20077 and 333 is a multiple of 64, so the song's count and the activation's
    // are out of step both before and after the jump.
    const int64_t start = 1000037;
    const size_t jumpAt = 20000 + 77;
    const int64_t jumpTo = 333;
    // Knobs are set once per run, so the change must come at the same frame for each size: 12288
    // is 192 blocks of 64 or 3 of 4096.
    const size_t change = 12288;  // a block boundary at every size below
    const KnobParams before{80, 40, 20, 70, 60};
    const KnobParams after{30, 60, 90, 10, 40};
    std::vector<float> first;
    for (uint32_t block : {64u, 256u, 1024u, 4096u}) {
        Instance instance(world_, monoUri, rate);
        std::vector<float> output(input.size());
        for (size_t at = 0; at < input.size(); at += block) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(block, input.size() - at));
            // The song frame at the block's start. With blocks of 256, the one at 20224 is 147
            // frames past the jump and so gives 333 + 147 = 480.
            const int64_t song = at < jumpAt ? start + static_cast<int64_t>(at)
                                             : jumpTo + static_cast<int64_t>(at - jumpAt);
            instance.position(0, song);
            // True for one block at each size. With 64 it starts at 20032 and the jump is at
            // offset 45; with 4096 it starts at 16384 and the offset is 3693.
            if (at < jumpAt && jumpAt < at + n) {
                // A stop naming frame 0 comes first, then the rolling position at the same offset;
                // the expected output knows only of the second.
                instance.position(static_cast<uint32_t>(jumpAt - at), 0, 0);
                instance.position(static_cast<uint32_t>(jumpAt - at), jumpTo);
            }
            instance.run(input.data() + at, n, at < change ? before : after, output.data() + at);
        }
        // The run with blocks of 64 is the one the other sizes are held against.
        if (first.empty()) {
            first = output;
        } else {
            EXPECT_EQ(test::firstDifference(output, first), -1) << "blocks of " << block;
        }
    }
    if (rate == host::designRate) {
        const auto calls = test::songCalls(input.size(), start, jumpAt, jumpTo);
        std::vector<KnobParams> knobs;
        size_t at = 0;
        for (uint32_t n : calls) {
            // A call that starts before the change keeps the old knobs to its end.
            knobs.push_back(at < change ? before : after);
            at += n;
        }
        auto runner = host::makeNativeRunner();
        EXPECT_EQ(test::firstDifference(first, test::render(*runner, input, calls, knobs)), -1);
        // The same signal and knob change with no song position must sound different, or the check
        // above would pass even if positions were ignored.
        std::vector<uint32_t> blocks{static_cast<uint32_t>(change),
                                     static_cast<uint32_t>(input.size() - change)};
        std::vector<KnobParams> blockKnobs{before, after};
        EXPECT_NE(
            test::firstDifference(first, test::renderInCalls(*runner, input, blocks, blockKnobs)),
            -1)
            << "the song's grid must differ from the activation's here";
    }
}

// More instances than glibc has link-map namespaces, all at once.
TEST(LilvHostMany, FortyInstancesAtOnce) {
    const World world(KESTROVAINE_LV2_DIR);
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < 40; ++i) {
        // The instances stay alive in the vector until the test ends, so the last is made while 39
        // others exist.
        instances.push_back(std::make_unique<Instance>(world, monoUri, host::designRate));
    }
    const auto input = test::guitarLike(4096, host::designRate, 24);
    auto runner = host::makeNativeRunner();
    std::vector<float> output(input.size());
    for (size_t i = 0; i < instances.size(); ++i) {
        // The first knob goes from 0 to 97.5 in steps of 2.5, so an instance that used another's
        // setting would give the wrong output.
        const KnobParams knobs{static_cast<float>(i) * 2.5f, 50, 50, 50, 50};
        instances[i]->run(input.data(), static_cast<uint32_t>(input.size()), knobs, output.data());
        EXPECT_EQ(
            test::firstDifference(
                output, test::render(*runner, input, static_cast<uint32_t>(input.size()), knobs)),
            -1)
            << "instance " << i;
    }
}

// lilv finds the factory presets of the knob table for every variant, and restoring one sets
// each knob port to the table's value.
TEST(LilvHostPresets, AreTheTablesSettingsForEveryVariant) {
    const World world(KESTROVAINE_LV2_DIR);
    LilvNode* presetClass = lilv_new_uri(world.get(), LV2_PRESETS__Preset);
    LilvNode* label = lilv_new_uri(world.get(), LILV_NS_RDFS "label");
    UridMap map;
    for (const auto& variant : plugin::variants) {
        const LilvPlugin* plugin = world.plugin(std::string(variant.uri).c_str());
        ASSERT_NE(plugin, nullptr);
        LilvNodes* presets = lilv_plugin_get_related(plugin, presetClass);
        // The equal count, together with the contains check for each table entry, means there are
        // no presets beyond the table's.
        EXPECT_EQ(lilv_nodes_size(presets), host::presetTable.size()) << variant.uri;
        for (const auto& preset : host::presetTable) {
            const std::string uri = "urn:kestrovaine:preset:" + std::string(preset.symbol);
            LilvNode* node = lilv_new_uri(world.get(), uri.c_str());
            EXPECT_TRUE(lilv_nodes_contains(presets, node)) << uri;
            // A preset's label and port values can be in a file that the manifest only points to,
            // so the resource must be loaded before they are looked up.
            lilv_world_load_resource(world.get(), node);
            LilvNodes* labels = lilv_world_find_nodes(world.get(), node, label, nullptr);
            ASSERT_EQ(lilv_nodes_size(labels), 1u) << uri;
            EXPECT_EQ(lilv_node_as_string(lilv_nodes_get_first(labels)), preset.label);
            lilv_nodes_free(labels);

            LilvState* state = lilv_state_new_from_world(world.get(), &map.feature, node);
            ASSERT_NE(state, nullptr) << uri;
            std::map<std::string, float> values;
            // No instance is given, so nothing is applied to a plugin: the callback just collects
            // each port value by its symbol.
            lilv_state_restore(
                state, nullptr,
                [](const char* symbol, void* data, const void* value, uint32_t, uint32_t) {
                    (*static_cast<std::map<std::string, float>*>(data))[symbol] =
                        *static_cast<const float*>(value);
                },
                &values, 0, nullptr);
            // The count is taken before the loop because values[...] adds a zero entry for a
            // symbol it does not find.
            ASSERT_EQ(values.size(), host::knobTable.size()) << uri;
            for (const auto& knob : host::knobTable) {
                EXPECT_EQ(values[std::string(knob.symbol)], preset.knobs.*knob.field)
                    << uri << " " << knob.symbol;
            }
            lilv_state_free(state);
            lilv_node_free(node);
        }
        lilv_nodes_free(presets);
    }
    lilv_node_free(label);
    lilv_node_free(presetClass);
}

// The descriptions carry the project's version, an even minor one, and the stereo-out variant's
// mono input is its main input; the latency port holds the latency once activate has run.
TEST(LilvHostMetadata, VersionGroupsAndLatencyAtActivate) {
    const World world(KESTROVAINE_LV2_DIR);
    LilvNode* minor = lilv_new_uri(world.get(), LV2_CORE__minorVersion);
    LilvNode* micro = lilv_new_uri(world.get(), LV2_CORE__microVersion);
    LilvNode* mainInput =
        lilv_new_uri(world.get(), "http://lv2plug.in/ns/ext/port-groups#mainInput");
    for (const auto& variant : plugin::variants) {
        const LilvPlugin* plugin = world.plugin(std::string(variant.uri).c_str());
        ASSERT_NE(plugin, nullptr);
        const auto number = [&](LilvNode* property) {
            LilvNodes* values = lilv_plugin_get_value(plugin, property);
            // Gives -1 unless there is exactly one value, so a missing or repeated version fails
            // the comparison.
            const int value = values != nullptr && lilv_nodes_size(values) == 1
                                  ? lilv_node_as_int(lilv_nodes_get_first(values))
                                  : -1;
            lilv_nodes_free(values);
            return value;
        };
        EXPECT_EQ(number(minor), KESTROVAINE_VERSION_MINOR) << variant.uri;
        EXPECT_EQ(number(micro), KESTROVAINE_VERSION_PATCH) << variant.uri;
        LilvNodes* groups = lilv_plugin_get_value(plugin, mainInput);
        // With two outputs there must be exactly one main input group; a variant with one output
        // must not have exactly one.
        EXPECT_EQ(groups != nullptr && lilv_nodes_size(groups) == 1, variant.outputs == 2)
            << variant.uri;
        lilv_nodes_free(groups);
    }
    lilv_node_free(mainInput);
    lilv_node_free(micro);
    lilv_node_free(minor);
    // Run is never called here. The rate is 44100 because at the design rate the right latency is
    // 0, which would not show that the conversion's delay was reported.
    const Instance instance(world, monoUri, 44100);
    EXPECT_GT(instance.latency(), 0.0f);
}

// A host's log:log that keeps each line with its type.
struct HostLog {
    // The plugin must get this same map, since a line's type can only be compared with numbers
    // from the map that gave them.
    UridMap map;
    std::vector<std::pair<LV2_URID, std::string>> lines;

    static int vprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) {
        char text[1024];
        // A longer message is cut to 1023 characters, while the returned count is still the full
        // length, as with printf.
        const int n = std::vsnprintf(text, sizeof text, format, args);
        static_cast<HostLog*>(handle)->lines.emplace_back(type, text);
        return n;
    }
    static int printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
        va_list args;
        va_start(args, format);
        // Both callbacks end in vprintf, so a line is kept whichever one the plugin uses.
        const int n = vprintf(handle, type, format, args);
        va_end(args);
        return n;
    }
};

// A bundle whose module library is missing: instantiate fails with a message naming the file, and
// nothing crashes.
TEST(LilvHostBroken, MissingModuleLibraryIsAClearErrorAtInstantiate) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const fs::path dir =
        fs::temp_directory_path() / ("kestrovaine-broken-" + std::to_string(getpid()));
    const fs::path bundle = dir / "kestrovaine.lv2";
    fs::create_directories(bundle);
    for (const char* file :
         {"manifest.ttl", "kestrovaine.ttl", "presets.ttl", "kestrovaine_lv2.so"}) {
        // The descriptions and the plugin's own binary are copied but libkestrovaine.so is not, so
        // the plugin is found and fails only when it is instantiated.
        fs::copy_file(fs::path(KESTROVAINE_LV2_DIR) / "kestrovaine.lv2" / file, bundle / file);
    }
    {
        const World world(dir);
        const LilvPlugin* plugin = world.plugin(monoUri);
        ASSERT_NE(plugin, nullptr);
        testing::internal::CaptureStderr();
        // With no features there is no log to write to, so the message is expected on stderr.
        LilvInstance* instance = lilv_plugin_instantiate(plugin, 48000, nullptr);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(instance, nullptr);
        EXPECT_THAT(message, testing::HasSubstr((bundle / "libkestrovaine.so").string()));
        EXPECT_THAT(message, testing::HasSubstr("No such file"));

        // Where the host gives its log, the message goes there as an error instead.
        HostLog log;
        LV2_Log_Log logFeature{&log, HostLog::printf, HostLog::vprintf};
        const LV2_Feature features[] = {{LV2_URID__map, &log.map.feature},
                                        {LV2_LOG__log, &logFeature}};
        const LV2_Feature* list[] = {&features[0], &features[1], nullptr};
        testing::internal::CaptureStderr();
        EXPECT_EQ(lilv_plugin_instantiate(plugin, 48000, list), nullptr);
        // The message must go to one place only: with a log given, stderr stays empty.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, log.map.feature.map(&log.map, LV2_LOG__Error));
        EXPECT_THAT(log.lines[0].second, testing::HasSubstr("No such file"));
    }
    // Comes after the inner scope, so the world has let go of the bundle before its files are
    // deleted.
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrovaine
