#pragma once
// The service manager's readiness protocol (systemd Type=notify): state lines such as "READY=1"
// or "STOPPING=1", each message one datagram to the socket named by NOTIFY_SOCKET.
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

class ServiceNotifier {
 public:
  // Takes NOTIFY_SOCKET (a socket path, or "@" and an abstract name) and removes it from the
  // environment, so that no child speaks for the service. Call it before any thread starts.
  // Fails with "NOTIFY_SOCKET is not set" when there is none.
  static Result<ServiceNotifier> from_environment();

  // Sends one message: lines of "KEY=value", joined with line feeds.
  Status notify(std::string_view state) const;

 private:
  ServiceNotifier() = default;
  std::string address_;
  UniqueFd socket_;
};

}  // namespace qor::platform
