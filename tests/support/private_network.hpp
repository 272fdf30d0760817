#pragma once
// A network namespace of this test process's own with its loopback up: the engine's fixed port
// 7866 is then the test's alone, whatever other studios run on the machine. Needs root.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/fd.hpp"

namespace qor::test {

// Moves this process, once, into its own network namespace and brings its loopback up; false when
// it may not (not root, or no right to create namespaces).
inline bool enter_private_loopback() {
  static const bool own = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return ::ioctl(socket.get(), SIOCSIFFLAGS, &request) == 0;
  }();
  return own;
}

}  // namespace qor::test
