#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

// What one guest load or store costs in the emulator the emulated pedal runs on, by the kind of
// memory behind it: RAM the emulator maps, or a page served by callbacks. The guest runs a loop
// of four instructions (an access, a load, a decrement and a branch) 100,000 times a call; the
// figure per iteration, less the loop's own cost, is what the access costs. Each guest store to
// writable RAM takes the emulator's self-modifying-code check, which is why the emulated pedal
// keeps no hook on ordinary accesses and why its stores dominate its run time.

namespace {

constexpr uint64_t codeAddress = 0x10000, dataAddress = 0x20000;
constexpr uint32_t iterations = 100000;

uint8_t callbackMemory[0x1000];

uint64_t readCallback(uc_engine*, uint64_t offset, unsigned size, void*) {
    uint64_t v = 0;
    std::memcpy(&v, callbackMemory + offset, size);
    return v;
}

void writeCallback(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void*) {
    std::memcpy(callbackMemory + offset, &value, size);
}

// RAM with a read hook installed on some other page, which the loop never touches.
enum Memory { ram = 0, callbacks = 1, ramWithHookElsewhere = 2 };

void onRead(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}

// first: the loop's first instruction (str r1,[r0] or a nop), then ldr r2,[r0,#4] or a nop.
void runLoop(benchmark::State& state, uint16_t first, uint16_t second) {
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) throw std::runtime_error("open");
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_MAX);
    const uint16_t code[] = {first, second, 0x3B01, 0xD1FB, 0xE7FE};  // subs r3,#1; bne; b .
    uc_mem_map(uc, codeAddress, 0x1000, UC_PROT_ALL);
    uc_mem_write(uc, codeAddress, code, sizeof code);
    if (state.range(0) == callbacks) {
        uc_mmio_map(uc, dataAddress, 0x1000, readCallback, nullptr, writeCallback, nullptr);
    } else {
        uc_mem_map(uc, dataAddress, 0x2000, UC_PROT_READ | UC_PROT_WRITE);
    }
    if (state.range(0) == ramWithHookElsewhere) {
        uc_hook hook;
        uc_hook_add(uc, &hook, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&onRead), nullptr,
                    dataAddress + 0x1000, dataAddress + 0x1FFF);
    }
    for (auto _ : state) {
        uint32_t r0 = dataAddress, r3 = iterations;
        uc_reg_write(uc, UC_ARM_REG_R0, &r0);
        uc_reg_write(uc, UC_ARM_REG_R3, &r3);
        if (uc_emu_start(uc, codeAddress | 1, codeAddress + 8, 0, 0) != UC_ERR_OK)
            state.SkipWithError("the guest loop failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * iterations);
    static constexpr const char* labels[] = {"RAM", "callbacks", "RAM, a read hook elsewhere"};
    state.SetLabel(labels[state.range(0)]);
    uc_close(uc);
}

constexpr uint16_t nop = 0xBF00, store = 0x6001 /* str r1,[r0] */,
                   load = 0x6842 /* ldr r2,[r0,#4] */;

void LoopAlone(benchmark::State& s) {
    runLoop(s, nop, nop);
}
void LoadInLoop(benchmark::State& s) {
    runLoop(s, nop, load);
}
void StoreAndLoadInLoop(benchmark::State& s) {
    runLoop(s, store, load);
}

BENCHMARK(LoopAlone)->Arg(ram)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadInLoop)
    ->Arg(ram)
    ->Arg(callbacks)
    ->Arg(ramWithHookElsewhere)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StoreAndLoadInLoop)->Arg(ram)->Arg(callbacks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
