#include "platform/process/process_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/threads/detached_thread.hpp"

namespace qor::platform {

namespace {

// One stream being read towards its limit.
struct Collector {
  UniqueFd fd;
  std::size_t limit;
  Overflow overflow;
  Captured captured;
  std::size_t read_size = kMaxReadSize;

  bool open() const { return static_cast<bool>(fd); }

  // One read; closes the stream at its end or, with Overflow::stop, once past the limit.
  Status read_once() {
    char buf[kMaxReadSize];
    const std::size_t chunk = std::clamp<std::size_t>(read_size, 1, sizeof buf);
    const std::size_t kept = captured.bytes.size();
    // While collecting, ask for no more than one byte past the limit.
    const std::size_t room = limit - kept;
    const std::size_t want = captured.truncated || room >= chunk ? chunk : room + 1;
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return {};
      return fail(last_os_error());
    }
    if (n == 0) {
      fd.reset();
      return {};
    }
    if (captured.truncated) return {};  // draining
    const auto got = static_cast<std::size_t>(n);
    captured.bytes.append(buf, std::min(got, room));
    if (got > room) {
      captured.truncated = true;
      if (overflow == Overflow::stop) fd.reset();
    }
    return {};
  }
};

}  // namespace

Result<Captured> read_to_limit(UniqueFd fd, std::size_t limit, Overflow overflow, std::size_t read_size) {
  Collector c{std::move(fd), limit, overflow, {}, read_size};
  while (c.open()) QOR_CHECK(c.read_once());
  return std::move(c.captured);
}

Result<BackgroundReader> BackgroundReader::start(UniqueFd fd, std::size_t limit, Overflow overflow,
                                                 std::size_t read_size) {
  std::promise<Result<Captured>> done;
  BackgroundReader reader;
  reader.result_ = done.get_future();
  Status started = spawn_detached([done = std::move(done), fd = std::move(fd), limit, overflow, read_size]() mutable {
    // A fault (out of memory while keeping bytes) must reach the joiner, not end the program.
    try {
      done.set_value(read_to_limit(std::move(fd), limit, overflow, read_size));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // No errno survives the thread library's refusal, so the code is 0.
  if (!started) return fail(os_error(0, "cannot start a reader thread: " + started.error().message));
  return reader;
}

Result<Captured> BackgroundReader::join() {
  BoundedJoin joined = join_until(std::chrono::steady_clock::time_point::max());
  if (joined.ending == Ending::faulted) return fail(os_error(0, "the reader thread ended by a fault"));
  return std::move(joined.result);
}

BackgroundReader::BoundedJoin BackgroundReader::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!result_.valid()) return {Ending::finished, fail(os_error(EINVAL, "the reader has already been joined"))};
  if (deadline != std::chrono::steady_clock::time_point::max() &&
      result_.wait_until(deadline) != std::future_status::ready) {
    return {Ending::running, fail(os_error(ETIMEDOUT, "the stream is still open"))};
  }
  try {
    return {Ending::finished, result_.get()};
  } catch (...) {
    return {Ending::faulted, fail(os_error(0, "the reader thread ended by a fault"))};
  }
}

}  // namespace qor::platform
