#pragma once
// The broker's side of one client's socket: reads and writes that never block for long, polling
// every 25 ms and giving up with "runtime broker is stopping" once the stop flag is set while
// they wait, so that a silent client cannot hold a session past a stop; and, while the request is
// awaited, past its deadlines.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "broker/protocol/byte_stream.hpp"
#include "platform/fd.hpp"

namespace qor::broker {

inline constexpr std::chrono::milliseconds kBrokerPollInterval{25};

// How long a client may take over its request: its first byte within `idle` of the session's
// start, the whole frame within `frame` of that first byte. Past either the session is closed,
// so a client that holds a session without asking anything delays the others by a deadline at
// most.
struct SessionDeadlines {
  std::chrono::milliseconds frame{10000};
  std::chrono::milliseconds idle{30000};
};

class ClientConnection final : public ByteStream {
 public:
  using Clock = std::chrono::steady_clock;

  ClientConnection(platform::UniqueFd socket, const std::atomic<bool>& stop) : socket_(std::move(socket)), stop_(stop) {}

  int fd() const { return socket_.get(); }

  // From now on reads wait for the request no longer than the deadlines allow, until
  // request_read(); a read past one fails with ETIMEDOUT and a text that says which. While *yield
  // is set (the server sets it while other clients wait for a session this client holds beyond its
  // share), a frame started late gets no time past the idle deadline: then no request holds its
  // session longer than that.
  void await_request(const SessionDeadlines& deadlines, const std::atomic<bool>* yield = nullptr);
  void request_read() { awaiting_ = false; }

  // 0 when the client has ended the connection (a reset counts as an end, like a hang-up).
  Result<std::size_t> read(std::span<char> buffer) override;
  // Fails at once with EPIPE or ECONNRESET when the client has gone.
  Status write_all(std::string_view bytes) override;

 private:
  platform::UniqueFd socket_;
  const std::atomic<bool>& stop_;
  bool awaiting_ = false;
  bool first_byte_ = false;
  std::chrono::milliseconds frame_{0};
  std::chrono::milliseconds idle_{0};
  Clock::time_point deadline_{};
  Clock::time_point idle_end_{};
  const std::atomic<bool>* yield_ = nullptr;
};

// "30 s", or "250 ms" for a deadline that is no whole number of seconds.
std::string deadline_text(std::chrono::milliseconds deadline);

}  // namespace qor::broker
