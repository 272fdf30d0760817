#pragma once
// Reads a child's standard output and standard error together, each to its limit, so that
// neither pipe can fill up and stall the child: the error stream on a reader thread, the output on
// this one. Either descriptor may be empty; both are closed on return.
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/process/process_io.hpp"

namespace qor::test {

struct CaptureLimits {
  std::size_t output = 1 << 20;
  std::size_t error = 1 << 20;
  platform::Overflow overflow = platform::Overflow::drain;
};

inline Result<platform::CapturedOutput> capture_output(platform::UniqueFd output, platform::UniqueFd error,
                                                       const CaptureLimits& limits = {}) {
  std::optional<platform::BackgroundReader> error_reader;
  if (error) {
    auto started = platform::BackgroundReader::start(std::move(error), limits.error, limits.overflow);
    if (!started) return fail(std::move(started).error());
    error_reader.emplace(std::move(*started));
  }
  platform::CapturedOutput captured;
  if (output) {
    auto read = platform::read_to_limit(std::move(output), limits.output, limits.overflow);
    if (!read) return fail(std::move(read).error());
    captured.output = std::move(*read);
  }
  if (error_reader) {
    auto read = error_reader->join();
    if (!read) return fail(std::move(read).error());
    captured.error = std::move(*read);
  }
  return captured;
}

}  // namespace qor::test
