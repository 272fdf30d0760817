#include "broker/client_connection.hpp"

#include <poll.h>

#include <cerrno>

#include "platform/local_socket.hpp"

namespace qor::broker {
namespace {

platform::OsError stopping() { return platform::OsError(ECANCELED, "runtime broker is stopping"); }

}  // namespace

platform::OsResult<std::size_t> ClientConnection::read(std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  while (true) {
    auto got = platform::receive_some(socket_.get(), buffer);
    if (!got) {
      if (got.error().code == ECONNRESET) return std::size_t{0};
      return fail(std::move(got).error());
    }
    if (*got) return **got;
    if (stop_.load()) return fail(stopping());
    QOR_CHECK(platform::wait_for_io(socket_.get(), POLLIN, kBrokerPollInterval));
  }
}

platform::OsStatus ClientConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    QOR_TRY(std::optional<std::size_t> sent, platform::send_some(socket_.get(), bytes));
    if (sent) {
      if (*sent == 0) return fail(platform::OsError(0, "failed to write whole buffer"));
      bytes.remove_prefix(*sent);
      continue;
    }
    if (stop_.load()) return fail(stopping());
    QOR_CHECK(platform::wait_for_io(socket_.get(), POLLOUT, kBrokerPollInterval));
  }
  return {};
}

}  // namespace qor::broker
