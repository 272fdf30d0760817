/*
 * Moves bytes over one client's socket by trying the transfer first and waiting only when nothing
 * can move, in slices of at most 25 ms so that the stop flag is seen between waits. await_request
 * arms a deadline that read enforces until request_read disarms it. The first byte received
 * replaces the idle deadline with the frame deadline. Writes heed the stop flag but have no
 * deadline.
 */
#include "broker/client_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket/local_socket.hpp"

namespace qor::broker {
namespace {

Error stopping() { return platform::os_error(ECANCELED, "runtime broker is stopping"); }

}  // namespace

std::string deadline_text(std::chrono::milliseconds deadline) {
  // 30000 ms gives "30 s", while 1500 ms stays "1500 ms" rather than being rounded.
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + " s";
  return std::to_string(deadline.count()) + " ms";
}

void ClientConnection::await_request(const SessionDeadlines& deadlines, const std::atomic<bool>* yield) {
  awaiting_ = true;
  first_byte_ = false;
  frame_ = deadlines.frame;
  idle_ = deadlines.idle;
  deadline_ = Clock::now() + idle_;
  // Keeps the original idle limit, because read moves deadline_ once the first byte arrives.
  idle_end_ = deadline_;
  yield_ = yield;
}

Result<std::size_t> ClientConnection::read(std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  while (true) {
    auto got = platform::receive_some(socket_.get(), buffer);
    if (!got) {
      if (got.error().code == ECONNRESET) return std::size_t{0};
      return fail(std::move(got).error());
    }
    if (*got) {
      // Only the first byte moves the deadline, so a client that trickles bytes cannot keep
      // extending it.
      if (awaiting_ && !first_byte_ && **got > 0) {
        first_byte_ = true;
        deadline_ = Clock::now() + frame_;
      }
      return **got;
    }
    // Looked at only when nothing was there to receive, so bytes that have already arrived are
    // still delivered after a stop.
    if (stop_.load()) return fail(stopping());
    std::chrono::milliseconds wait = kBrokerPollInterval;
    if (awaiting_) {
      const Clock::time_point now = Clock::now();
      // Yielding can only shorten the wait. With the default deadlines, a first byte at 29 s
      // allows until 39 s, cut to 30 s when yielding; a first byte at 5 s allows until 15 s either
      // way.
      const bool yielding = first_byte_ && yield_ && yield_->load() && idle_end_ < deadline_;
      const Clock::time_point deadline = yielding ? idle_end_ : deadline_;
      if (now >= deadline) {
        std::string reason = "no request within " + deadline_text(idle_);
        if (yielding) {
          reason = "request not complete within " + deadline_text(idle_) + " while other clients wait";
        } else if (first_byte_) {
          reason = "request not complete within " + deadline_text(frame_) + " of its first byte";
        }
        return fail(platform::os_error(ETIMEDOUT, reason));
      }
      // Rounding up turns a remainder of 0.4 ms into a 1 ms wait; truncating would give 0 and spin
      // until the deadline.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    QOR_CHECK(platform::wait_for_io(socket_.get(), POLLIN, wait));
  }
}

Status ClientConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    QOR_TRY(std::optional<std::size_t> sent, platform::send_some(socket_.get(), bytes));
    if (sent) {
      // Without this a send that takes no bytes would repeat forever, as the remaining text never
      // shrinks.
      if (*sent == 0) return fail(platform::os_error(0, "failed to write whole buffer"));
      bytes.remove_prefix(*sent);
      continue;
    }
    if (stop_.load()) return fail(stopping());
    QOR_CHECK(platform::wait_for_io(socket_.get(), POLLOUT, kBrokerPollInterval));
  }
  return {};
}

}  // namespace qor::broker
