/*
 * Hosts a rack of instances of one plugin and prints what they cost to create, to hold and to run.
 * main only turns exceptions into a message; run does the work in order: parse the arguments, find
 * the plugin, instantiate and connect each slot, push the file through, print, then free.
 * Snapshots from holdings bracket the instantiate loop and cpuSeconds brackets the processing
 * loop, so the two costs stay apart. The slots share one input buffer and one URI table, but each
 * has its own control values, outputs and atom sequences.
 */
#include <dirent.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/lv2/world.h"
#include "tests/support/plugin_support.h"

// Runs N instances of one LV2 plugin side by side in one process over a mono file, each fed the
// file in whole blocks of --block frames (128 by default, a common host buffer; 1 is lv2apply's
// way), and reports the CPU time the run calls took and the wall time each instantiate took.
// Every audio input gets the file. Plugins are found through LV2_PATH.
//   lv2_rack URI INSTANCES IN.wav [OUT.wav] [--block N] [SYMBOL=VALUE]...
namespace {

// Processor time of the whole process, so the work of a thread that a plugin starts counts as
// well. Only differences between two calls mean anything here.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// What the process holds: bytes stored in its in-memory files (memfd_create), open descriptors,
// mappings, and resident kilobytes.
struct Holdings {
    uint64_t memfdBytes = 0;
    long descriptors = 0;
    long mappings = 0;
    long residentKb = 0;
};

// Reads the figures from /proc/self. A file that can't be opened leaves its figures at 0 rather
// than failing.
Holdings holdings() {
    Holdings h;
    if (DIR* fds = opendir("/proc/self/fd")) {
        // Listing the folder needs a descriptor of its own, which would otherwise show up in the
        // list and be counted.
        const int own = dirfd(fds);
        while (const dirent* entry = readdir(fds)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
            ++h.descriptors;
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            char target[256] = {};
            // readlink does not terminate what it writes; the zeroed array and the byte held back
            // from its size do. In-memory files are told from others by the link target's
            // "/memfd:" prefix.
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                std::strncmp(target, "/memfd:", 7) == 0) {
                struct stat status {};
                if (stat(path.c_str(), &status) == 0) {
                    // st_blocks counts 512-byte units that are really allocated, so a large file
                    // with one 4096-byte page written adds 8 * 512 = 4096 bytes, not its nominal
                    // length.
                    h.memfdBytes += static_cast<uint64_t>(status.st_blocks) * 512;
                }
            }
        }
        closedir(fds);
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) ++h.mappings;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The figure follows the six characters of "VmRSS:" and is in kilobytes; atol skips the
        // padding before it and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) h.residentKb = std::atol(line.c_str() + 6);
    }
    return h;
}

// Backs the URID map feature. The plugin gets a raw pointer to this object as the handle, so it
// has to outlive the instances.
struct Uris {
    std::map<std::string, LV2_URID> ids;
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
        auto& ids = static_cast<Uris*>(handle)->ids;
        // The first URI gets 1, the next new one 2, and so on, since LV2 reserves 0 for "no URID".
        // emplace leaves a known URI's entry alone, so asking again returns the same number.
        return ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first->second;
    }
};

int run(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: lv2_rack URI INSTANCES IN.wav [OUT.wav] [--block N] "
                     "[SYMBOL=VALUE]...\n");
        return 1;
    }
    const char* uri = argv[1];
    const int count = std::atoi(argv[2]);
    // The loops below also rely on there being at least one slot: slots.front() and slots[0] are
    // used unchecked.
    if (count < 1) throw std::invalid_argument("INSTANCES must be at least 1");
    uint32_t rate = 0;
    const auto input = kestrovaine::test::readWav(argv[3], rate);
    std::string outPath;
    std::map<std::string, float> controls;
    uint32_t block = 128;
    for (int i = 4; i < argc; ++i) {
        const char* equals = std::strchr(argv[i], '=');
        if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
            const long n = std::atol(argv[++i]);
            if (n < 1 || n > 65536) throw std::invalid_argument("--block must be 1 to 65536");
            block = static_cast<uint32_t>(n);
        } else if (equals == nullptr) {
            // An argument without an equals sign is the output path, and the last one given wins.
            outPath = argv[i];
        } else {
            // Splits at the first equals sign: "gain=75" stores 75 under the symbol "gain".
            controls[std::string(argv[i], static_cast<size_t>(equals - argv[i]))] =
                std::strtof(equals + 1, nullptr);
        }
    }

    LilvWorld* world = loadLv2World();
    LilvNode* uriNode = lilv_new_uri(world, uri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uriNode);
    if (plugin == nullptr) throw std::runtime_error(std::string("plugin not found: ") + uri);
    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* atomPort = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode* inputClass = lilv_new_uri(world, LV2_CORE__InputPort);

    Uris uris;
    LV2_URID_Map map{&uris, Uris::map};
    const LV2_Feature mapFeature{LV2_URID__map, &map};
    const LV2_Feature* features[] = {&mapFeature, nullptr};

    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> defaults(ports, 0.0f);
    // Fills in one default per port, indexed by port number. Ports without a default, such as
    // audio ports, come back as NaN and are zeroed below once the command line's settings are in.
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
    for (uint32_t p = 0; p < ports; ++p) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
        const char* symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        if (const auto found = controls.find(symbol); found != controls.end()) {
            defaults[p] = found->second;
        }
        if (std::isnan(defaults[p])) defaults[p] = 0;
    }

    // What one instance is connected to. The plugin keeps the addresses of these elements, so the
    // vectors must not be resized once the ports are connected.
    struct Slot {
        LilvInstance* instance;
        std::vector<float> values;
        std::vector<std::vector<float>> outputs;
        std::vector<LV2_Atom_Sequence> atoms;
    };
    std::vector<float> in(block);
    std::vector<Slot> slots(static_cast<size_t>(count));
    // The first instantiate also loads the plugin's own library; the rest show one instance's
    // cost.
    double instantiateFirst = 0;
    double instantiateTotal = 0;
    double instantiateMax = 0;
    // Taken after the world is loaded, so that only what comes with the instances is left in the
    // difference. That includes the plugin's library and the buffers allocated here for each slot.
    const Holdings held = holdings();
    for (auto& slot : slots) {
        const auto before = std::chrono::steady_clock::now();
        slot.instance = lilv_plugin_instantiate(plugin, rate, features);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        if (&slot == &slots.front()) {
            instantiateFirst = took;
        } else {
            instantiateTotal += took;
            instantiateMax = std::max(instantiateMax, took);
        }
        if (slot.instance == nullptr) throw std::runtime_error("instantiate failed");
        slot.values = defaults;
        // Each port gets a buffer, whatever its type, so that outputs can be indexed by port
        // number directly.
        slot.outputs.assign(ports, std::vector<float>(block));
        slot.atoms.resize(ports);
        for (uint32_t p = 0; p < ports; ++p) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
            const bool isInput = lilv_port_is_a(plugin, port, inputClass);
            if (lilv_port_is_a(plugin, port, audio)) {
                // Audio inputs of all the instances read the same buffer, so one copy per block
                // feeds the whole rack.
                lilv_instance_connect_port(slot.instance, p,
                                           isInput ? in.data() : slot.outputs[p].data());
            } else if (lilv_port_is_a(plugin, port, control)) {
                lilv_instance_connect_port(slot.instance, p, &slot.values[p]);
            } else if (lilv_port_is_a(plugin, port, atomPort) && isInput) {
                // An empty sequence: the atom's size leaves out its own header, so the body struct
                // alone means no events follow. It is not written again, so the plugin is given no
                // events in any block.
                slot.atoms[p].atom = {sizeof(LV2_Atom_Sequence_Body),
                                      Uris::map(&uris, LV2_ATOM__Sequence)};
                lilv_instance_connect_port(slot.instance, p, &slot.atoms[p]);
            } else {
                throw std::runtime_error("port " + std::to_string(p) + " has an unsupported type");
            }
        }
        lilv_instance_activate(slot.instance);
    }
    // Taken before the first run call, so memory that a plugin acquires only while processing is
    // not in the figures.
    const Holdings all = holdings();

    uint32_t firstOutput = 0;
    for (uint32_t p = 0; p < ports; ++p) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
        if (lilv_port_is_a(plugin, port, audio) && !lilv_port_is_a(plugin, port, inputClass)) {
            firstOutput = p;
            break;
        }
    }
    std::vector<float> output(input.size());
    // The clock spans the whole loop, so the copies into and out of the blocks are included, once
    // per block however many instances there are.
    const double start = cpuSeconds();
    for (size_t at = 0; at < input.size(); at += block) {
        // The last block may be shorter: 300 frames in blocks of 128 run as 128, 128 and 44.
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, input.size() - at));
        std::copy(input.begin() + at, input.begin() + at + n, in.begin());
        // Every instance takes this block before any of them sees the next one.
        for (auto& slot : slots) lilv_instance_run(slot.instance, n);
        // Only the first instance's first audio output is kept; the others run for their cost
        // alone.
        std::copy(slots[0].outputs[firstOutput].begin(), slots[0].outputs[firstOutput].begin() + n,
                  output.begin() + at);
    }
    const double cpu = cpuSeconds() - start;
    const double seconds = static_cast<double>(input.size()) / rate;
    // The real-time factor is for the rack as a whole: 10 s of audio through 4 instances in 0.5 s
    // of CPU gives 20 times real time and 0.125 s per instance. With a single instance the mean
    // divides 0 by 1 and prints 0.
    std::printf(
        "%s: %d instance(s), %.1f s of audio at %u Hz in blocks of %u, %.3f s CPU, %.1f times "
        "real time, %.4f s CPU per instance; instantiate %.2f ms the first, then %.2f ms mean, "
        "%.2f "
        "ms at most\n",
        uri, count, seconds, rate, block, cpu, seconds / cpu, cpu / count, 1e3 * instantiateFirst,
        1e3 * instantiateTotal / std::max(1, count - 1), 1e3 * instantiateMax);
    std::printf(
        "%d instance(s) hold %.1f KB of in-memory files, %ld more descriptors, %ld more "
        "mappings and %ld KB more resident memory\n",
        count, static_cast<double>(all.memfdBytes - held.memfdBytes) / 1024,
        all.descriptors - held.descriptors, all.mappings - held.mappings,
        all.residentKb - held.residentKb);
    if (!outPath.empty()) kestrovaine::test::writeWav(outPath, output, rate);

    // Instances go first, while the world and the URI table they were created with still exist.
    for (auto& slot : slots) {
        lilv_instance_deactivate(slot.instance);
        lilv_instance_free(slot.instance);
    }
    lilv_node_free(inputClass);
    lilv_node_free(atomPort);
    lilv_node_free(control);
    lilv_node_free(audio);
    lilv_node_free(uriNode);
    lilv_world_free(world);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lv2_rack: %s\n", error.what());
        return 1;
    }
}
