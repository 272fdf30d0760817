#pragma once
// One point of a conversion's progress as the front end is told it, and where the conversion
// hands its points.
#include <cstdint>
#include <functional>
#include <string>

namespace qor::app::conversion {

struct ConversionProgress {
  std::string stage;
  std::string label;
  std::uint64_t percent = 0;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool operator==(const ConversionProgress&) const = default;
};

// Called on the conversion's worker thread; it must not block for long.
using ConversionProgressSink = std::function<void(const ConversionProgress&)>;

}  // namespace qor::app::conversion
