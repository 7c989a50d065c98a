#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kestrovaine::plugin {

// A streaming conversion between two whole rates through a table that holds the filter for every
// phase the ratio has, so that each output frame is one dot product of the input with a row of
// it. The filter is a Kaiser-windowed sinc centred on the output frame's time, so the output is
// aligned with the input and only held back until the filter has seen enough input.
class TableConverter {
  public:
    // Nothing where the ratio has too many phases for a table of reasonable size.
    static std::optional<TableConverter> make(uint64_t from, uint64_t to);

    void reset();
    // Converts as much of in as out has room for; used tells how much of in was taken.
    size_t convert(const float* in, size_t count, size_t& used, float* out, size_t room);

    uint32_t taps() const { return taps_; }
    uint32_t phases() const { return phases_; }

  private:
    TableConverter(uint32_t phases, uint32_t step, uint32_t taps,
                   std::shared_ptr<const std::vector<float>> table);
    static std::vector<float> filterTable(uint64_t phases, uint64_t taps, double cutoff);

    uint32_t phases_;                                  // output frames in one repeat of the ratio
    uint32_t step_;                                    // input frames in one repeat
    uint32_t taps_;                                    // a multiple of 4
    std::shared_ptr<const std::vector<float>> table_;  // shared by instances at the same rates
    // The input from the first frame the next output frame needs on, with room for a chunk more.
    std::vector<float> history_;
    size_t start_ = 0;
    size_t filled_ = 0;
    uint32_t phase_ = 0;
};

}  // namespace kestrovaine::plugin
