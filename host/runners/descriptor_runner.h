#pragma once

#include <optional>

#include "host/runners/runner.h"

namespace kestrovaine::host {

// Calls a module in this process through its descriptor: the module linked into the program, or
// a loaded copy of its library. A run flag that changes during a call is a FlagTrap.
class DescriptorRunner : public Runner {
  public:
    explicit DescriptorRunner(const AlgorithmHeader& header) : header_(&header) {}

    ModuleInfo info() const override;
    void init(const KnobParams& knobs) override;
    void process(std::span<float> frames, const KnobParams& knobs, const RunFlagSchedule& flag,
                 uint32_t unused) override;
    std::optional<uint32_t> lastFlagReads() const override { return reads_; }

  protected:
    // For a runner that finds its descriptor only once its constructor has loaded the module.
    DescriptorRunner() = default;
    void attach(const AlgorithmHeader& header) { header_ = &header; }

  private:
    const AlgorithmHeader* header_ = nullptr;
    std::optional<uint32_t> reads_;
};

}  // namespace kestrovaine::host
