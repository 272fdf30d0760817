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

// The largest single read; callers may ask for smaller ones.
inline constexpr std::size_t kMaxReadSize = 65536;

// Reads fd to its end (or, with Overflow::stop, to one byte past limit) and closes it, at most
// read_size bytes (clamped to 1..kMaxReadSize) per read.
Result<Captured> read_to_limit(UniqueFd fd, std::size_t limit, Overflow overflow,
                               std::size_t read_size = kMaxReadSize);

// A child's standard output and standard error, each read to its limit.
struct CapturedOutput {
  Captured output;
  Captured error;
};

// read_to_limit on a thread of its own: for a stream drained while this thread reads another
// (progress lines on standard output, diagnostics on standard error). Dropping it unjoined
// leaves the thread to finish by itself when the stream ends.
class BackgroundReader {
 public:
  static Result<BackgroundReader> start(UniqueFd fd, std::size_t limit, Overflow overflow,
                                        std::size_t read_size = kMaxReadSize);

  // Waits for the end of the stream and returns what was read; once only. A thread that ended by
  // a fault instead of returning is an error too.
  Result<Captured> join();

  // How a join with a bound came out.
  enum class Ending {
    finished,  // the thread returned: result holds what it read or its read error
    running,   // the bound passed first; the thread is left to finish by itself
    faulted,   // the thread ended by a fault (out of memory) instead of returning
  };
  struct BoundedJoin {
    Ending ending = Ending::finished;
    Result<Captured> result;
  };

  // join() that gives up waiting at the deadline; once only, unless it gave up.
  BoundedJoin join_until(std::chrono::steady_clock::time_point deadline);

 private:
  BackgroundReader() = default;
  std::future<Result<Captured>> result_;
};

}  // namespace qor::platform
