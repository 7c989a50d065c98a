/*
 * Times a treble step by comparing plugin outputs. For each block size run sends one shared noise
 * buffer through runPlugin three times, stepped, low and high, and rmsDifference measures the gaps
 * between the results window by window. Each pass uses a new instance, so no state carries over
 * and the outputs can be compared sample by sample. The stepped output at 64 frames is kept as the
 * reference for the block sizes after it, so the order of the sizes matters.
 */
#include <lilv/lilv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/lv2/world.h"

// How long a treble change takes to be heard in full at several host block sizes. Noise goes
// through the plugin with treble at 0 for a second, then at 100; the same is run with treble at
// 0 and at 100 throughout. In each 20 ms window after the change, the distance to the treble-100
// run is taken relative to the distance between the two steady runs: the settle time is when it
// falls below 5% and stays there. Also given: how far each block size's output is from that at
// 64-frame blocks over the 20 ms two seconds after the change, relative to the signal. Plugins
// are found through LV2_PATH.
//   lv2_settle URI [RATE] [BLOCK...]
namespace {

constexpr double before = 1.0;
// The "> 44" printed in run is this less one second, written out as text, so the two have to
// change together.
constexpr double after = 45.0;
constexpr double window = 0.02;

// Runs the input through a new instance and returns its first audio output, as long as the input.
// Controls other than treble stay at their defaults. Throws if the plugin has no port with the
// symbol "treble" or no audio output.
std::vector<float> runPlugin(const LilvPlugin* plugin, LilvWorld* world, double rate,
                             const std::vector<float>& input, uint32_t block, float trebleBefore,
                             float trebleAfter) {
    LilvInstance* instance = lilv_plugin_instantiate(plugin, rate, nullptr);
    if (instance == nullptr) throw std::runtime_error("instantiate failed");
    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* inputClass = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* atom = lilv_new_uri(world, "http://lv2plug.in/ns/ext/atom#AtomPort");
    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> values(ports);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, values.data());
    std::vector<std::vector<float>> buffers(ports);
    long treble = -1;
    long output = -1;
    for (uint32_t p = 0; p < ports; ++p) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
        if (lilv_port_is_a(plugin, port, audio)) {
            buffers[p].resize(block);
            if (!lilv_port_is_a(plugin, port, inputClass) && output < 0) output = p;
            lilv_instance_connect_port(instance, p, buffers[p].data());
        } else if (lilv_port_is_a(plugin, port, atom)) {
            lilv_instance_connect_port(instance, p, nullptr);
        } else {
            // A port without a default comes back as NaN, which must not reach the plugin as a
            // control value.
            if (std::isnan(values[p])) values[p] = 0;
            if (std::strcmp(lilv_node_as_string(lilv_port_get_symbol(plugin, port)), "treble") ==
                0) {
                treble = p;
            }
            // The plugin reads the control through this address, so writing values[treble] before
            // a run call is enough to turn the knob.
            lilv_instance_connect_port(instance, p, &values[p]);
        }
    }
    if (treble < 0 || output < 0) throw std::runtime_error("no treble port or no audio output");
    lilv_instance_activate(instance);
    std::vector<float> out(input.size());
    const auto change = static_cast<size_t>(before * rate);
    for (size_t at = 0; at < input.size(); at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, input.size() - at));
        // Treble can change only between blocks, so the step comes with the first block starting
        // at or after the change. At 48000 Hz that is frame 48000 for 64-frame blocks but 12 *
        // 4096 = 49152 for 4096-frame ones, 24 ms later, and this wait is part of the settle time.
        values[treble] = at < change ? trebleBefore : trebleAfter;
        for (uint32_t p = 0; p < ports; ++p) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
            if (lilv_port_is_a(plugin, port, audio) && lilv_port_is_a(plugin, port, inputClass)) {
                std::copy(input.begin() + at, input.begin() + at + n, buffers[p].begin());
            }
        }
        lilv_instance_run(instance, n);
        std::copy(buffers[output].begin(), buffers[output].begin() + n, out.begin() + at);
    }
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    lilv_node_free(atom);
    lilv_node_free(inputClass);
    lilv_node_free(audio);
    return out;
}

// RMS of a - b over count samples from index from. An empty b stands for silence, which gives the
// RMS of a itself. The range must lie within both vectors and count must not be 0.
double rmsDifference(const std::vector<float>& a, const std::vector<float>& b, size_t from,
                     size_t count) {
    double sum = 0;
    for (size_t n = from; n < from + count; ++n) {
        const double d = static_cast<double>(a[n]) - (b.empty() ? 0.0 : b[n]);
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lv2_settle URI [RATE] [BLOCK...]\n");
        return 1;
    }
    const double rate = argc > 2 ? std::atof(argv[2]) : 48000;
    std::vector<uint32_t> blocks;
    for (int i = 3; i < argc; ++i) blocks.push_back(static_cast<uint32_t>(std::atoi(argv[i])));
    if (blocks.empty()) blocks = {64, 256, 1024, 4096};
    // Written as a negation so that NaN is refused too; text that atof can't read gives 0 and ends
    // here as well.
    if (!(rate > 0)) throw std::invalid_argument("bad rate");

    LilvWorld* world = loadLv2World();
    LilvNode* uri = lilv_new_uri(world, argv[1]);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    if (plugin == nullptr) throw std::runtime_error(std::string("plugin not found: ") + argv[1]);

    // The fixed seed gives the same noise on every start of the program, so its results can be
    // repeated.
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> input(static_cast<size_t>((before + after) * rate));
    for (float& sample : input) sample = noise(random);
    const auto change = static_cast<size_t>(before * rate);
    const auto span = static_cast<size_t>(window * rate);
    const size_t twoSeconds = change + static_cast<size_t>(2 * rate);

    std::printf("%s at %.0f Hz, treble 0 -> 100 after %.0f s of noise\n", argv[1], rate, before);
    std::printf("%8s %14s %22s\n", "block", "settle (s)", "vs 64 frames at +2 s");
    std::vector<float> reference;
    for (uint32_t block : blocks) {
        const auto moving = runPlugin(plugin, world, rate, input, block, 0, 100);
        const auto low = runPlugin(plugin, world, rate, input, block, 0, 0);
        const auto high = runPlugin(plugin, world, rate, input, block, 100, 100);
        double settled = -1;
        // Walks back from the end and stops at the last window that is still off, so an early dip
        // below 5% that doesn't last isn't taken for settling.
        for (size_t at = input.size() - span; at >= change; at -= span) {
            // A gap of 0.003 to the high run where the steady runs are 0.05 apart gives 0.06, not
            // yet settled; 0.002 gives 0.04. The floor avoids dividing by zero where the steady
            // runs are identical.
            const double moved = rmsDifference(moving, high, at, span) /
                                 std::max(rmsDifference(low, high, at, span), 1e-30);
            if (moved >= 0.05) {
                // The end of that window, counted from the change: at 48000 Hz a last window off
                // at frame 57600 gives (57600 + 960 - 48000) / 48000 = 0.22 s.
                settled = static_cast<double>(at + span - change) / rate;
                break;
            }
            // at is unsigned, so stepping below zero would wrap to a huge index.
            if (at < span) break;
        }
        // Sizes listed before 64 find no reference yet and print "-"; 64 itself is compared with
        // its own output and prints 0.0 %.
        if (block == 64) reference = moving;
        char versus[32] = "-";
        if (!reference.empty()) {
            std::snprintf(versus, sizeof versus, "%.1f %%",
                          100 * rmsDifference(moving, reference, twoSeconds, span) /
                              rmsDifference(reference, {}, twoSeconds, span));
        }
        // Still negative means that no window was off by 5% or more.
        if (settled < 0) {
            std::printf("%8u %14s %22s\n", block, "at once", versus);
        } else if (settled > after - 1) {
            // Off within the last second of the run, so the output may not have settled at all and
            // only a lower bound is given.
            std::printf("%8u %14s %22s\n", block, "> 44", versus);
        } else {
            std::printf("%8u %14.2f %22s\n", block, settled, versus);
        }
    }
    lilv_node_free(uri);
    lilv_world_free(world);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lv2_settle: %s\n", error.what());
        return 1;
    }
}
