/*
 * Serves a run flag byte whose value can change from one read to the next, using page protection
 * and single-stepping. A read faults into onSegv, which opens the page and stores the scheduled
 * value; the instruction then runs again and onTrap closes the page behind it. Both handlers and
 * the FlagTrap methods share one static state, reached by the handlers through a pointer that is
 * set only while a trap exists. Other platforms get a constructor that throws.
 */
#include "host/runners/flag_trap.h"

#include <stdexcept>

#if defined(__linux__) && defined(__x86_64__)
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

namespace kestrovaine::host {
namespace {

// The TF bit of EFLAGS: with it set, the processor raises a debug trap after one instruction,
// delivered as SIGTRAP.
constexpr greg_t trapFlag = 0x100;

struct TrapState {
    uint8_t* page = nullptr;
    size_t pageSize = 0;
    uint32_t reads = 0;
    FlagTrap::Schedule schedule;
    struct sigaction previousSegv {};
    struct sigaction previousTrap {};
};

// Signal handlers receive no argument of ours, so they find the trap here. Null means that none is
// installed.
TrapState* active = nullptr;

// A fault that is not ours goes to whoever handled the signal before, or ends the process.
void forward(int sig, const struct sigaction* previous, siginfo_t* info, void* context) {
    if (previous != nullptr && (previous->sa_flags & SA_SIGINFO)) {
        previous->sa_sigaction(sig, info, context);
        return;
    }
    if (previous != nullptr && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
        previous->sa_handler(sig);
        return;
    }
    // With the default action restored, raising the signal again ends the process as if no handler
    // had been there.
    signal(sig, SIG_DFL);
    raise(sig);
}

void onSegv(int sig, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    auto* addr = static_cast<uint8_t*>(info->si_addr);
    // Only addresses within the flag page belong to the trap; other faults are passed on.
    if (active == nullptr || addr < active->page || addr >= active->page + active->pageSize) {
        forward(sig, active ? &active->previousSegv : nullptr, info, context);
        return;
    }
    // The page must be writable before the value is stored, or the handler itself would fault.
    mprotect(active->page, active->pageSize, PROT_READ | PROT_WRITE);
    // Reads are numbered from 0, so the first one gets schedule(0) and leaves the count at 1.
    active->page[0] = active->schedule(active->reads++);
    // Set in the saved context, so it takes effect on return, when the faulting read is repeated
    // and now succeeds.
    uc->uc_mcontext.gregs[REG_EFL] |= trapFlag;
}

void onTrap(int sig, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    if (active == nullptr || !(uc->uc_mcontext.gregs[REG_EFL] & trapFlag)) {
        forward(sig, active ? &active->previousTrap : nullptr, info, context);
        return;
    }
    // Without this the program would go on trapping after each instruction. Closing the page makes
    // the next read fault again.
    uc->uc_mcontext.gregs[REG_EFL] &= ~trapFlag;
    mprotect(active->page, active->pageSize, PROT_NONE);
}

TrapState& state() {
    static TrapState s;
    return s;
}

}  // namespace

FlagTrap::FlagTrap(Schedule schedule) {
    // The state and the two signal handlers exist once per process, so a second trap would
    // overwrite the first one's.
    if (active != nullptr) throw std::logic_error("only one FlagTrap may be active at a time");
    TrapState& s = state();
    s.pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* page = mmap(nullptr, s.pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("FlagTrap: cannot map the flag page");
    s.page = static_cast<uint8_t*>(page);
    s.reads = 0;
    s.schedule = std::move(schedule);

    struct sigaction sa {};
    // SA_SIGINFO gives the handlers the fault address and the saved registers they edit;
    // SA_NODEFER leaves the signal unblocked while its handler runs.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = onSegv;
    sigaction(SIGSEGV, &sa, &s.previousSegv);
    sa.sa_sigaction = onTrap;
    sigaction(SIGTRAP, &sa, &s.previousTrap);
    // Set last, once the page, the schedule and both handlers are in place.
    active = &s;
}

FlagTrap::~FlagTrap() {
    TrapState& s = state();
    active = nullptr;
    sigaction(SIGSEGV, &s.previousSegv, nullptr);
    sigaction(SIGTRAP, &s.previousTrap, nullptr);
    munmap(s.page, s.pageSize);
    s.page = nullptr;
    s.schedule = nullptr;
}

const uint8_t* FlagTrap::flag() const {
    return state().page;
}
uint32_t FlagTrap::reads() const {
    return state().reads;
}
bool FlagTrap::supported() {
    return true;
}

}  // namespace kestrovaine::host

#else

namespace kestrovaine::host {

// No object can be constructed here, so callers can ask supported() first.
FlagTrap::FlagTrap(Schedule) {
    throw std::runtime_error("a changing run flag needs x86-64 Linux on the native engine");
}
FlagTrap::~FlagTrap() = default;
const uint8_t* FlagTrap::flag() const {
    return nullptr;
}
uint32_t FlagTrap::reads() const {
    return 0;
}
bool FlagTrap::supported() {
    return false;
}

}  // namespace kestrovaine::host

#endif
