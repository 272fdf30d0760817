/*
 * Splits a descriptor's byte stream into lines, reading more only while the buffer holds neither
 * an LF nor max_bytes unread bytes. Unread bytes sit in buf_ from start_ on; each returned line
 * moves start_ forward, and the part already handed out is erased just before the next read. When
 * a deadline is set, wait_readable polls ahead of each read.
 */
#include "platform/process/process_lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace qor::platform {

LineReader::LineReader(UniqueFd fd, std::size_t read_size)
    : fd_(std::move(fd)), read_size_(std::max<std::size_t>(read_size, 1)) {}

Result<std::optional<LineReader::Line>> LineReader::next(std::size_t max_bytes) {
  // Lets each pass search only the newly read bytes, so a long line arriving in small pieces is
  // not rescanned from its start.
  std::size_t searched = 0;  // bytes after start_ known to hold no LF
  while (true) {
    const std::size_t lf = buf_.find('\n', start_ + searched);
    if (lf != std::string::npos) {
      const std::size_t length = lf - start_ + 1;
      // With "ab\ncd" buffered and max_bytes 2, length is 3 and keep is 2: the caller gets "ab" as
      // too_long, and the LF stays for the next call.
      const std::size_t keep = std::min(length, max_bytes);
      Line line{buf_.substr(start_, keep), length > max_bytes ? End::too_long : End::lf};
      start_ += keep;
      return std::optional<Line>(std::move(line));
    }
    searched = buf_.size() - start_;
    // Even an LF as the next byte would make the line longer than the bound.
    if (searched >= max_bytes) {
      Line line{buf_.substr(start_, max_bytes), End::too_long};
      start_ += max_bytes;
      return std::optional<Line>(std::move(line));
    }
    // After close() the descriptor is empty too, so bytes already buffered still come out before
    // nullopt.
    if (eof_ || !fd_) {
      if (searched == 0) return std::optional<Line>();
      Line line{buf_.substr(start_), End::unterminated};
      start_ = buf_.size();
      return std::optional<Line>(std::move(line));
    }
    QOR_CHECK(wait_readable());
    buf_.erase(0, start_);
    start_ = 0;
    const std::size_t old = buf_.size();
    buf_.resize(old + read_size_);
    ssize_t n;
    do {
      n = ::read(fd_.get(), buf_.data() + old, read_size_);
    } while (n < 0 && errno == EINTR);
    // Saved before resize, which could change errno.
    const int err = errno;
    buf_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) return fail(os_error(err));
    if (n == 0) {
      eof_ = true;
      fd_.reset();
    }
  }
}

Status LineReader::wait_readable() {
  if (!deadline_) return {};
  while (true) {
    // Rounded up, so that a remaining fraction of a millisecond still polls for 1 instead of
    // counting as expired. It is recomputed after each interruption, so signals cannot stretch the
    // wait.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) return fail(last_os_error());
    // POLLHUP and POLLERR are answered by the read itself (end of stream or the error).
    if (ready > 0) return {};
  }
  timed_out_ = true;
  return fail(os_error(ETIMEDOUT, "the deadline passed before the stream ended"));
}

}  // namespace qor::platform
