// A lilv host that counts what an LV2 plugin's run() does that a real-time thread must not: heap
// calls (malloc and its kin, and so operator new), mutex locks and system calls. The heap and
// lock functions are replaced in this program and count while run() is under way; run() is
// called on a thread of its own that a seccomp filter stops at every system call but the few a
// thread needs to end, each stop counted by a signal handler. The plugin is activated, run with
// random block sizes up to the host's maximum and with knobs and the enable moving, given
// transport positions that jump about and stop now and then, then deactivated and activated again
// and run once more.
//   plugin_realtime_host LV2_DIR URI RATE SECONDS [--heap-only]
// Prints the counts; exits 1 if any is not zero. --heap-only leaves system calls alone, for a
// plugin whose heap calls need them.

#include <lilv/lilv.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <lv2/atom/forge.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
// glibc's own lock under its older name, which this program's pthread_mutex_lock forwards to.
int glibcMutexLock(pthread_mutex_t*);
__asm__(".symver glibcMutexLock, __pthread_mutex_lock@GLIBC_2.2.5");
}

namespace {

// Set only on the audio thread around run(), while the main thread waits for it; a plain global
// because the heap is used before thread-local storage is set up.
std::atomic<bool> inRun{false};
std::atomic<unsigned> heapCalls{0};
std::atomic<unsigned> lockCalls{0};
std::atomic<unsigned> systemCalls{0};
std::atomic<int> firstSystemCall{-1};

void countHeap() {
    if (inRun.load(std::memory_order_relaxed)) heapCalls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    countHeap();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    countHeap();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    countHeap();
    return __libc_realloc(p, size);
}
void free(void* p) {
    if (p != nullptr) countHeap();
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size) {
    countHeap();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    countHeap();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    countHeap();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (inRun.load(std::memory_order_relaxed)) lockCalls.fetch_add(1, std::memory_order_relaxed);
    return glibcMutexLock(mutex);
}

}  // extern "C"

namespace {

// The trapped call is not made; it fails with ENOSYS. Only those made inside run() count: the
// thread's own end sets up its heap cache.
void onSystemCall(int, siginfo_t* info, void* context) {
    if (inRun.load(std::memory_order_relaxed)) {
        systemCalls.fetch_add(1, std::memory_order_relaxed);
        int none = -1;
        firstSystemCall.compare_exchange_strong(none, info->si_syscall);
    }
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

#define ALLOW(nr) \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

// From here on this thread traps on every system call but those that return from the signal
// handler and end the thread.
void trapSystemCalls() {
    static sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        ALLOW(__NR_rt_sigreturn),
        ALLOW(__NR_exit),
        ALLOW(__NR_exit_group),
        ALLOW(__NR_munmap),
        ALLOW(__NR_madvise),
        ALLOW(__NR_futex),
        ALLOW(__NR_rt_sigprocmask),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    static sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                              filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        std::perror("plugin_realtime_host: cannot install the seccomp filter");
        std::_Exit(1);
    }
}

struct Uris {
    std::map<std::string, LV2_URID> ids;
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
        auto& ids = static_cast<Uris*>(handle)->ids;
        return ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first->second;
    }
};

constexpr uint32_t maxBlock = 8192;

int run(int argc, char** argv) {
    const bool heapOnly = argc == 6 && std::strcmp(argv[5], "--heap-only") == 0;
    if (argc != 5 && !heapOnly) {
        std::fprintf(stderr,
                     "usage: plugin_realtime_host LV2_DIR URI RATE SECONDS [--heap-only]\n");
        return 1;
    }
    const double rate = std::atof(argv[3]);
    const double seconds = std::atof(argv[4]);
    if (!(rate > 0) || !(seconds > 0)) throw std::invalid_argument("RATE and SECONDS must be > 0");

    LilvWorld* world = lilv_world_new();
    LilvNode* path = lilv_new_string(world, argv[1]);
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path);
    lilv_node_free(path);
    lilv_world_load_all(world);
    LilvNode* uri = lilv_new_uri(world, argv[2]);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    if (plugin == nullptr) throw std::runtime_error(std::string("no plugin ") + argv[2]);
    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* inputClass = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* atomPort = lilv_new_uri(world, LV2_ATOM__AtomPort);

    Uris uris;
    LV2_URID_Map map{&uris, Uris::map};
    const LV2_Feature mapFeature{LV2_URID__map, &map};
    const LV2_Feature* features[] = {&mapFeature, nullptr};
    LilvInstance* instance = lilv_plugin_instantiate(plugin, rate, features);
    if (instance == nullptr) throw std::runtime_error("instantiate failed");

    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> values(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, values.data());
    std::vector<std::vector<float>> buffers(ports);
    std::vector<uint32_t> knobs;
    long enabled = -1;
    alignas(LV2_Atom_Sequence) std::array<uint8_t, 512> events{};
    for (uint32_t p = 0; p < ports; ++p) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
        const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        if (lilv_port_is_a(plugin, port, audio)) {
            buffers[p].assign(maxBlock, 0.0f);
            lilv_instance_connect_port(instance, p, buffers[p].data());
            continue;
        }
        if (lilv_port_is_a(plugin, port, atomPort)) {
            lilv_instance_connect_port(instance, p, events.data());
            continue;
        }
        if (std::isnan(values[p])) values[p] = 0;
        lilv_instance_connect_port(instance, p, &values[p]);
        if (symbol == "enabled") {
            enabled = p;
        } else if (lilv_port_is_a(plugin, port, inputClass)) {
            knobs.push_back(p);
        }
    }

    std::mt19937 random(1);
    std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
    for (auto& buffer : buffers) {
        for (float& sample : buffer) sample = unit(random);
    }
    const auto total = static_cast<uint64_t>(rate * seconds);
    struct sigaction action {};
    action.sa_sigaction = onSystemCall;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &action, nullptr);
    pthread_mutex_t warm = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&warm);
    pthread_mutex_unlock(&warm);
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &map);
    const LV2_URID position = Uris::map(&uris, LV2_TIME__Position);
    const LV2_URID frameKey = Uris::map(&uris, LV2_TIME__frame);
    const LV2_URID speedKey = Uris::map(&uris, LV2_TIME__speed);

    for (int round = 0; round < 2; ++round) {
        lilv_instance_activate(instance);
        std::thread audioThread([&] {
            if (!heapOnly) trapSystemCalls();
            std::uniform_int_distribution<uint32_t> small(1, 64);
            std::uniform_int_distribution<uint32_t> large(1, maxBlock);
            std::uniform_int_distribution<int> knobValue(0, 100);
            for (uint64_t done = 0, block = 0; done < total; ++block) {
                const uint32_t n = block % 2 == 0 ? small(random) : large(random);
                if (block % 50 == 0) {
                    for (uint32_t p : knobs) values[p] = static_cast<float>(knobValue(random));
                }
                if (enabled >= 0 && block % 37 == 0) values[enabled] = 1.0f - values[enabled];
                // Written before run() counts: the host's part, not the plugin's.
                lv2_atom_forge_set_buffer(&forge, events.data(), events.size());
                LV2_Atom_Forge_Frame sequence;
                lv2_atom_forge_sequence_head(&forge, &sequence, 0);
                if (block % 3 == 0) {
                    LV2_Atom_Forge_Frame object;
                    lv2_atom_forge_frame_time(&forge, random() % n);
                    lv2_atom_forge_object(&forge, &object, 0, position);
                    lv2_atom_forge_key(&forge, frameKey);
                    lv2_atom_forge_long(&forge, static_cast<int64_t>(random() % 10000000));
                    lv2_atom_forge_key(&forge, speedKey);
                    lv2_atom_forge_float(&forge, block % 21 == 0 ? 0.0f : 1.0f);
                    lv2_atom_forge_pop(&forge, &object);
                }
                lv2_atom_forge_pop(&forge, &sequence);
                inRun = true;
                lilv_instance_run(instance, n);
                inRun = false;
                done += n;
            }
        });
        audioThread.join();
        lilv_instance_deactivate(instance);
    }
    std::printf(
        "%s at %.0f Hz, %.0f s twice in random blocks up to %u frames: %u heap calls, "
        "%u mutex locks, %u system calls in run()",
        argv[2], rate, seconds, maxBlock, heapCalls.load(), lockCalls.load(), systemCalls.load());
    if (firstSystemCall >= 0) std::printf(" (the first: number %d)", firstSystemCall.load());
    std::printf("\n");

    lilv_instance_free(instance);
    lilv_node_free(atomPort);
    lilv_node_free(inputClass);
    lilv_node_free(audio);
    lilv_node_free(uri);
    lilv_world_free(world);
    return heapCalls == 0 && lockCalls == 0 && systemCalls == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plugin_realtime_host: %s\n", error.what());
        return 1;
    }
}
