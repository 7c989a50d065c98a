#pragma once

#include <cstdint>
#include <functional>

namespace kestrovaine::host {

// A run flag byte whose every read is seen: the byte lives on a page that is kept inaccessible,
// each read faults, the handler counts it, stores the value that read should see, opens the page
// and single-steps the reading instruction, after which the page is closed again. So a test can
// drop or raise the flag at an exact read, and count reads, with no timing involved.
// x86-64 Linux only; one trap at a time in a process.
class FlagTrap {
  public:
    using Schedule = std::function<uint8_t(uint32_t read)>;

    explicit FlagTrap(Schedule schedule);
    ~FlagTrap();
    FlagTrap(const FlagTrap&) = delete;
    FlagTrap& operator=(const FlagTrap&) = delete;

    const uint8_t* flag() const;
    uint32_t reads() const;

    static bool supported();
};

}  // namespace kestrovaine::host
