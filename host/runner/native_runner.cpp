#include <memory>
#include <optional>
#include <stdexcept>

#include "host/runner/flag_trap.h"
#include "host/runner/runner.h"

namespace kestrovaine::host {
namespace {

class NativeRunner final : public Runner {
  public:
    explicit NativeRunner(const AlgorithmHeader& header) : header_(header) {}

    ModuleInfo info() const override { return {header_.algorithmId, header_.nameString}; }

    void init(const KnobParams& knobs) override { header_.initEntry(&knobs); }

    void process(std::span<float> frames, const KnobParams& knobs, const RunFlagSchedule& flag,
                 uint32_t unused) override {
        if (frames.size() % 2 != 0) throw std::invalid_argument("frames must hold whole frames");
        const auto frameCount = static_cast<uint32_t>(frames.size() / 2);
        if (flag.constant()) {
            const uint8_t byte = flag.readsNonZero(0) ? 1 : 0;
            header_.processEntry(frames.data(), frameCount, &knobs, unused, &byte);
            reads_.reset();
            return;
        }
        FlagTrap trap([flag](uint32_t read) -> uint8_t { return flag.readsNonZero(read) ? 1 : 0; });
        header_.processEntry(frames.data(), frameCount, &knobs, unused, trap.flag());
        reads_ = trap.reads();
    }

    std::optional<uint32_t> lastFlagReads() const override { return reads_; }

  private:
    const AlgorithmHeader& header_;
    std::optional<uint32_t> reads_;
};

}  // namespace

std::unique_ptr<Runner> makeNativeRunner() {
    return std::make_unique<NativeRunner>(algorithmHeader);
}

}  // namespace kestrovaine::host
