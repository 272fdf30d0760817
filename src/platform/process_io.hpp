#pragma once
// Reading a child's output and diagnostics with byte limits, so that a child that talks too much
// cannot fill our memory.
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

// Writing to a child's input is files.hpp's write_all: every pipe to a child comes from a spawn,
// which ignores SIGPIPE first, so a reader that has gone is the error EPIPE, never a signal.

// What to do with a stream once it has given more than its limit.
enum class Overflow {
  drain,  // keep reading and discarding to the end, so the writer never blocks or breaks
  stop,   // stop reading and close our end at once; the writer then sees a broken pipe
};

// Bytes read from a stream: at most the limit; truncated when the stream had more.
struct Captured {
  std::string bytes;
  bool truncated = false;
};

// Reads fd to its end (or, with Overflow::stop, to one byte past limit) and closes it.
OsResult<Captured> read_to_limit(UniqueFd fd, std::size_t limit, Overflow overflow);

struct CaptureLimits {
  std::size_t output = 1 << 20;
  std::size_t error = 1 << 20;
  Overflow overflow = Overflow::drain;
  // Give up waiting for the ends of the streams at this instant (timed_out is then set; the
  // caller decides whether to kill).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct CapturedOutput {
  Captured output;
  Captured error;
  bool timed_out = false;
};

// Reads a child's standard output and standard error together on this thread, so that neither
// pipe can fill up and stall the child, until both end. Either descriptor may be empty. Both are
// closed on return.
OsResult<CapturedOutput> capture_output(UniqueFd output, UniqueFd error, const CaptureLimits& limits);

// read_to_limit on a thread of its own: for a stream drained while this thread reads another
// (progress lines on standard output, diagnostics on standard error). Dropping it unjoined
// leaves the thread to finish by itself when the stream ends.
class BackgroundReader {
 public:
  static OsResult<BackgroundReader> start(UniqueFd fd, std::size_t limit, Overflow overflow);

  // Waits for the end of the stream and returns what was read; once only.
  OsResult<Captured> join();

 private:
  BackgroundReader() = default;
  std::future<OsResult<Captured>> result_;
};

}  // namespace qor::platform
