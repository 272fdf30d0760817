// Which waiting connection gets a free session: peers in turn, none past its fair share while
// another waits, a bound on each peer's waiting connections; and the frame time a session loses
// while others wait for it.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/client_connection.hpp"
#include "broker/client_queue.hpp"

namespace qor::broker {
namespace {

WaitingClient client_of(uid_t uid, std::uint64_t number) {
  WaitingClient client;
  client.peer.uid = uid;
  client.peer.pid = static_cast<pid_t>(1000 + number);
  client.number = number;
  return client;
}

// Hands out sessions until free ones run out, as the server does: the numbers served, in order.
std::vector<std::uint64_t> serve(ClientQueue& queue, SessionsByPeer& live, std::size_t free) {
  std::vector<std::uint64_t> served;
  for (; free > 0; --free) {
    auto next = queue.next(live);
    if (!next) break;
    ++live[next->peer.uid];
    served.push_back(next->number);
  }
  return served;
}

TEST(ClientQueue, APeerAloneMayHoldEverySession) {
  ClientQueue queue(4, 4);
  for (std::uint64_t n = 1; n <= 4; ++n) EXPECT_FALSE(queue.add(client_of(1000, n)));
  SessionsByPeer live;
  EXPECT_EQ(serve(queue, live, 4), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(queue.over_share(1000, live));  // nobody else waits
}

TEST(ClientQueue, AnotherPeerIsServedBeforeTheOneThatHoldsMoreThanItsShare) {
  ClientQueue queue(4, 4);
  SessionsByPeer live{{1000, 4}};
  // The flooding peer's connections came first; the other's comes last.
  for (std::uint64_t n = 5; n <= 8; ++n) queue.add(client_of(1000, n));
  queue.add(client_of(0, 9));
  EXPECT_TRUE(queue.over_share(1000, live));
  EXPECT_FALSE(queue.over_share(0, live));

  // One of the four sessions ends: the other peer has it.
  live[1000] = 3;
  EXPECT_EQ(serve(queue, live, 1), (std::vector<std::uint64_t>{9}));
  // With nobody else waiting, the flooding peer gets the next ones again.
  EXPECT_FALSE(queue.over_share(1000, live));
  live[1000] = 2;
  EXPECT_EQ(serve(queue, live, 1), (std::vector<std::uint64_t>{5}));
}

TEST(ClientQueue, WaitingPeersAreServedInTurnUpToTheirShares) {
  ClientQueue queue(4, 4);
  std::uint64_t n = 0;
  for (int round = 0; round < 3; ++round) {
    for (uid_t uid : {1, 2, 3}) queue.add(client_of(uid, ++n));
  }
  SessionsByPeer live;
  // Three peers share four sessions: each has one in turn, then the first in turn the fourth.
  EXPECT_EQ(serve(queue, live, 4), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // Peer 2's session ends: peer 2 is next in turn. Then one of peer 1's ends: peer 3 comes first.
  live[2] = 0;
  EXPECT_EQ(serve(queue, live, 1), (std::vector<std::uint64_t>{5}));
  live[1] = 1;
  EXPECT_EQ(serve(queue, live, 1), (std::vector<std::uint64_t>{6}));
}

TEST(ClientQueue, APeersConnectionsBeyondItsWaitingBoundAreGivenBack) {
  ClientQueue queue(4, 4);
  for (std::uint64_t n = 1; n <= 4; ++n) EXPECT_FALSE(queue.add(client_of(1000, n)));
  auto refused = queue.add(client_of(1000, 5));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->number, 5u);
  EXPECT_EQ(queue.waiting(1000), 4u);
  // Another peer's bound is its own.
  EXPECT_FALSE(queue.add(client_of(0, 6)));
}

// A connected pair: the broker's side as a connection, and the client's raw end.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    broker.emplace(platform::UniqueFd(fds[0]), stop);
    client = platform::UniqueFd(fds[1]);
  }
  std::atomic<bool> stop{false};
  std::optional<ClientConnection> broker;
  platform::UniqueFd client;
};

TEST(ClientConnection, AFrameStartedLateLosesItsTimePastTheIdleDeadlineWhileOthersWait) {
  using std::chrono::milliseconds;
  const SessionDeadlines deadlines{milliseconds(900), milliseconds(300)};
  for (const bool others_wait : {false, true}) {
    SCOPED_TRACE(others_wait ? "others wait" : "nobody waits");
    Pair pair;
    std::atomic<bool> yield{others_wait};
    pair.broker->await_request(deadlines, &yield);
    char buffer[8];
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_EQ(::send(pair.client.get(), "x", 1, 0), 1);
    ASSERT_EQ(pair.broker->read(buffer).value_or(0), 1u);
    const auto started = std::chrono::steady_clock::now();
    auto rest = pair.broker->read(buffer);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().code, ETIMEDOUT);
    if (others_wait) {
      EXPECT_EQ(rest.error().message, "request not complete within 300 ms while other clients wait");
      EXPECT_LT(waited, milliseconds(600));
    } else {
      EXPECT_EQ(rest.error().message, "request not complete within 900 ms of its first byte");
      EXPECT_GE(waited, milliseconds(850));
    }
  }
}

}  // namespace
}  // namespace qor::broker
