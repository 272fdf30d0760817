/*
 * Takes the service manager's socket address from the environment once, then sends each state
 * message to it as a datagram from an unconnected socket.
 */
#include "platform/service/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qor::platform {

Result<ServiceNotifier> ServiceNotifier::from_environment() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (!value || !*value) return fail(os_error(ENOENT, "NOTIFY_SOCKET is not set"));
  ServiceNotifier notifier;
  // Copied before unsetenv, since value points into the environment's own storage.
  notifier.address_ = value;
  ::unsetenv("NOTIFY_SOCKET");
  const std::string& a = notifier.address_;
  // Refusing a length equal to sun_path leaves room for a path's closing NUL and bounds the memcpy
  // in notify.
  if ((a.front() != '/' && a.front() != '@') || a.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail(os_error(EINVAL, "NOTIFY_SOCKET is not a socket address: " + a));
  }
  notifier.socket_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!notifier.socket_) return fail(last_os_error());
  return notifier;
}

Status ServiceNotifier::notify(std::string_view state) const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_.data(), address_.size());
  // An abstract name begins with a NUL byte and is as long as it is, with no terminator.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  // "@abc" counts 4 name bytes, its "@" turned into the NUL; "/abc" counts 5, the zeroed byte
  // after it being the terminator.
  if (address_.front() == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++length;
  }
  // MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE.
  while (::sendto(socket_.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  length) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  return {};
}

}  // namespace qor::platform
