#pragma once
// Whose program listens on a loopback port. The session credential goes only to a listener that
// belongs to this process's user: the kernel's socket tables (/proc/net/tcp and tcp6) name the
// owner of every listening socket.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qor::app::engine {

enum class SocketTable { tcp, tcp6 };

// The owners of the listening sockets in one table (its whole text, header line included) that
// take connections to ip:port: sockets bound to that address or to the wildcard of its family.
// ip is a numeric IPv4 or IPv6 address; an IPv4 address also matches its IPv4-mapped form in
// tcp6. Rows that do not parse are skipped.
std::vector<uid_t> listener_owners(std::string_view table, SocketTable kind, std::string_view ip,
                                   std::uint16_t port);

// "Port <port> is already used by another local application. Close that application and try
// again."
std::string foreign_port_message(std::uint16_t port);

// Succeeds when ip is a loopback address and every listener on ip:port found in this process's
// tables belongs to user `uid`. No listener, a listener of another user, or an address off the
// loopback gives the foreign-port sentence; unreadable tables their own sentence.
Status check_listener_owner(std::string_view ip, std::uint16_t port, uid_t uid);

}  // namespace qor::app::engine
