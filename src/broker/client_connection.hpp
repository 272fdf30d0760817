#pragma once
// The broker's side of one client's socket: reads and writes that never block for long, polling
// every 25 ms and giving up with "runtime broker is stopping" once the stop flag is set while
// they wait, so that a silent client cannot hold a session past a stop.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "broker/protocol/byte_stream.hpp"
#include "platform/fd.hpp"

namespace qor::broker {

inline constexpr std::chrono::milliseconds kBrokerPollInterval{25};

class ClientConnection final : public ByteStream {
 public:
  ClientConnection(platform::UniqueFd socket, const std::atomic<bool>& stop) : socket_(std::move(socket)), stop_(stop) {}

  int fd() const { return socket_.get(); }

  // 0 when the client has ended the connection (a reset counts as an end, like a hang-up).
  platform::OsResult<std::size_t> read(std::span<char> buffer) override;
  // Fails at once with EPIPE or ECONNRESET when the client has gone.
  platform::OsStatus write_all(std::string_view bytes) override;

 private:
  platform::UniqueFd socket_;
  const std::atomic<bool>& stop_;
};

}  // namespace qor::broker
