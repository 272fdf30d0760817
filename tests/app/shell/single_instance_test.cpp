/*
 * Checks how two starts on the same run directory settle which one keeps running, and what a
 * socket file or a stray peer does to that. The first claim yields an InstanceServer; a later
 * claim succeeds but comes back empty once that server has answered it. Because the later claim
 * waits for an answer, it runs on its own thread while the test's thread polls and serves. The
 * last test is separate and covers the escaping of event texts in generated script.
 */
#include "app/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "app/shell/bridge_script.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::shell {
namespace {

// Serves activations until the later start has been answered.
void serve_until(InstanceServer& server, std::future<Result<std::optional<InstanceServer>>>& later,
                 std::atomic<int>& activations) {
  // A zero wait only asks whether the later start has finished. The 50 ms poll limit brings the
  // loop back to that question even when no further connection arrives.
  while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    pollfd p{server.listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) server.accept_activation([&] { ++activations; });
  }
}

TEST(SingleInstance, ALaterStartHandsOverToTheRunningOne) {
  test::TempDir tmp;
  // Deep enough that the socket's own path would not fit a socket address.
  auto run_dir = tmp.path() / std::string(60, 'a') / std::string(60, 'b') / "run";
  auto first = claim_single_instance(run_dir);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->has_value());

  std::atomic<int> activations = 0;
  // A second round shows that the server still serves after one hand-over; each round adds one
  // activation.
  for (int round = 0; round < 2; ++round) {
    auto later = std::async(std::launch::async, [&] { return claim_single_instance(run_dir); });
    serve_until(**first, later, activations);
    auto handed = later.get();
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_FALSE(handed->has_value());
  }
  EXPECT_EQ(activations, 2);
}

TEST(SingleInstance, AStaleSocketOfAnEndedInstanceIsReplaced) {
  test::TempDir tmp;
  auto run_dir = tmp.path() / "run";
  {
    auto ended = claim_single_instance(run_dir);
    ASSERT_TRUE(ended && ended->has_value());
  }
  // Without a leftover socket file the next claim would prove nothing about replacing one.
  ASSERT_TRUE(std::filesystem::exists(run_dir / "qorvane.sock"));
  auto next = claim_single_instance(run_dir);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(next->has_value());
}

TEST(SingleInstance, IgnoresAPeerThatDoesNotAskForActivation) {
  test::TempDir tmp;
  auto server = claim_single_instance(tmp.path() / "run");
  ASSERT_TRUE(server && server->has_value());
  platform::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (tmp.path() / "run" / "qorvane.sock").string();
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(peer.get(), "show\n", 5, MSG_NOSIGNAL), 5);
  bool activated = false;
  (*server)->accept_activation([&] { activated = true; });
  EXPECT_FALSE(activated);
}

TEST(BridgeScript, EventTextsCannotBreakOutOfTheirStrings) {
  // The bytes E2 80 A8 encode U+2028, a JavaScript line terminator, so it must come out as an
  // escape.
  std::string script = event_dispatch_script("a\");alert(1);//", "{\"k\":\"\xE2\x80\xA8</script>\"}");
  EXPECT_EQ(script,
            "window.__QOR_EVENT__ && window.__QOR_EVENT__(\"a\\\");alert(1);//\", "
            "\"{\\\"k\\\":\\\"\\u2028</script>\\\"}\");");
}

}  // namespace
}  // namespace qor::app::shell
