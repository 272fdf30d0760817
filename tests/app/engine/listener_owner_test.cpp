/*
 * Checks that the app finds out which user listens on a port before it sends its credential there.
 * The first test feeds hand-made text in the layout of Linux's /proc/net/tcp and tcp6 to the
 * parser, the second asks about real sockets of this process. The last one forks a listener under
 * another user and counts the bytes an EngineLink sends it. A port with no matching listener is
 * refused just like one that belongs to somebody else.
 */
#include "app/engine/listener_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/engine/request_link.hpp"
#include "app/engine/test_servers.hpp"

namespace qor::app::engine {
namespace {

// An IPv4 address as the kernel prints it: the network-order word read in host order.
std::string v4_hex(const char* ip) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  char out[9];
  std::snprintf(out, sizeof out, "%08X", a.s_addr);
  return out;
}

std::string v6_hex(const char* ip) {
  in6_addr a{};
  inet_pton(AF_INET6, ip, &a);
  std::string out;
  // The kernel prints an IPv6 address as four such words, so the bytes are swapped within each
  // word but the words keep their order: ::1 ends in 01000000.
  for (int i = 0; i < 4; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%08X", a.s6_addr32[i]);
    out += word;
  }
  return out;
}

std::string row(const std::string& address, int port, const char* state, int uid) {
  char text[256];
  // The port is printed in hexadecimal as a plain number, without the address's byte swap: 7866
  // becomes 1EBA. State 0A means listening.
  std::snprintf(text, sizeof text, "   0: %s:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000 %5d        0 4242 1\n",
                address.c_str(), port, state, uid);
  return text;
}

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(ListenerOwners, FindsTheListenersThatTakeTheAddress) {
  const std::string tcp = kHeader + row(v4_hex("127.0.0.1"), 7866, "0A", 1000) +
                          row(v4_hex("0.0.0.0"), 7866, "0A", 7) +
                          row(v4_hex("127.0.0.1"), 7866, "01", 5) +     // a connection, not a listener
                          row(v4_hex("127.0.0.2"), 7866, "0A", 6) +     // another address
                          row(v4_hex("127.0.0.1"), 7867, "0A", 8) +     // another port
                          "   9: garbage line\n";
  EXPECT_EQ(listener_owners(tcp, SocketTable::tcp, "127.0.0.1", 7866), (std::vector<uid_t>{1000, 7}));
  EXPECT_TRUE(listener_owners(tcp, SocketTable::tcp, "127.0.0.1", 1).empty());
  EXPECT_TRUE(listener_owners(kHeader, SocketTable::tcp, "127.0.0.1", 7866).empty());

  const std::string tcp6 = kHeader + row(v6_hex("::ffff:127.0.0.1"), 7866, "0A", 11) +
                           row(v6_hex("::"), 7866, "0A", 12) + row(v6_hex("::1"), 7866, "0A", 13) +
                           row(v6_hex("::ffff:127.0.0.1"), 7866, "06", 14);
  // An IPv4 client can reach an IPv6 socket through the mapped address or through "::", so users
  // 11 and 12 match. User 13 listens on ::1 alone, and the row of user 14 is in state 06, which is
  // not listening.
  EXPECT_EQ(listener_owners(tcp6, SocketTable::tcp6, "127.0.0.1", 7866), (std::vector<uid_t>{11, 12}));
  EXPECT_EQ(listener_owners(tcp6, SocketTable::tcp6, "::1", 7866), (std::vector<uid_t>{12, 13}));
  EXPECT_TRUE(listener_owners(tcp6, SocketTable::tcp6, "not an address", 7866).empty());
}

TEST(ListenerOwners, CheckAgainstThisMachinesTables) {
  forge::LoopbackSocket ours(true);
  EXPECT_TRUE(check_listener_owner("127.0.0.1", ours.port(), ::geteuid()));
  EXPECT_EQ(check_listener_owner("127.0.0.1", ours.port(), ::geteuid() + 1).error().message,
            foreign_port_message(ours.port()));
  forge::LoopbackSocket idle(false);  // bound, not listening
  // No listener is found for this port, and that is refused even though the bound socket belongs
  // to this user.
  EXPECT_EQ(check_listener_owner("127.0.0.1", idle.port(), ::geteuid()).error().message,
            foreign_port_message(idle.port()));
  EXPECT_EQ(check_listener_owner("10.1.2.3", ours.port(), ::geteuid()).error().message,
            foreign_port_message(ours.port()));
  EXPECT_EQ(foreign_port_message(7866),
            "Port 7866 is already used by another local application. Close that application and try again.");
}

// A listener of user 65534 in a child process; it reports how many bytes it was sent.
TEST(ListenerOwners, TheCredentialNeverReachesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // Both pipes run from child to parent: the first brings the port, the second the byte count.
  int port_pipe[2], count_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(count_pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group must change before the user, because the right to change it goes with root. Raw
  // system calls are used since the C library's wrappers would try to change every thread of the
  // process.
  if (child == 0) {
    // Only system calls from here on: this is a fork of a threaded process.
    if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::_exit(3);
    }
    // The port is sent only after listen has succeeded, so the parent can connect at once.
    std::uint16_t port = ntohs(addr.sin_port);
    (void)::write(port_pipe[1], &port, sizeof port);
    long received = 0;
    pollfd waiting{fd, POLLIN, 0};
    // If nobody connects within five seconds the count stays 0. After a connection, one second of
    // silence or a closed stream ends the counting.
    if (::poll(&waiting, 1, 5000) == 1) {
      int conn = ::accept(fd, nullptr, nullptr);
      char buf[4096];
      pollfd reading{conn, POLLIN, 0};
      while (::poll(&reading, 1, 1000) == 1) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        received += n;
      }
    }
    (void)::write(count_pipe[1], &received, sizeof received);
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(count_pipe[1]);
  std::uint16_t port = 0;
  // The parent has closed its own write ends, so a child that exits early makes this read return 0
  // instead of blocking.
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  EngineLink link({.base_address = "http://127.0.0.1:" + std::to_string(port),
                   .credential = [] { return Result<std::string>(std::string(64, 'c')); }});
  auto reply = link.request({.endpoint = EngineEndpoint::status});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, foreign_port_message(port));

  // Starts at -1 so that a failed read cannot pass for zero bytes received.
  long received = -1;
  EXPECT_EQ(::read(count_pipe[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 0 shows the child got through to the end; 2 means it could not change user, 3 that
  // it could not listen.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(port_pipe[0]);
  ::close(count_pipe[0]);
}

}  // namespace
}  // namespace qor::app::engine
