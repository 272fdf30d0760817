// The private video grant store on a clock the test moves: tokens, expiry at exactly twelve
// hours, the capacity of 64, revocation, and a store whose lock was broken.
#include "app/engine/video_grants.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/json_writer.hpp"
#include "support/ascii_case.hpp"

namespace qor::app::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class VideoGrantTest : public ::testing::Test {
 protected:
  std::string issue(std::string_view name) {
    auto grant = store_.issue_video_grant(name);
    EXPECT_TRUE(grant) << grant.error().message;
    return grant ? *grant->find("token")->if_string() : std::string();
  }
  GrantLookup look_up(std::string_view token) {
    std::string name;
    return store_.find_video_grant(token, name);
  }
  std::string revoke(std::string_view token) {
    auto revoked = store_.revoke_video_grant(token);
    return revoked ? json::to_compact(*revoked) : revoked.error().message;
  }

  Clock::time_point now_ = Clock::time_point(1000h);
  VideoGrantStore store_{[this] { return now_; }};
};

TEST_F(VideoGrantTest, AGrantIsARandomLowercaseTokenWithItsPrivateUrl) {
  auto grant = store_.issue_video_grant("  qor-motion/samples/Clip.MP4 ");
  ASSERT_TRUE(grant) << grant.error().message;
  const std::string token = *grant->find("token")->if_string();
  EXPECT_TRUE(is_lower_hex(token, 64)) << token;
  EXPECT_EQ(json::to_compact(*grant), R"({"token":")" + token + R"(","url":"qor-media://localhost/)" + token + R"("})");
  std::string name;
  ASSERT_EQ(store_.find_video_grant(token, name), GrantLookup::found);
  EXPECT_EQ(name, "qor-motion/samples/Clip.MP4");

  // Another grant of the same video keeps the first.
  const std::string second = issue("qor-motion/samples/Clip.MP4");
  EXPECT_NE(second, token);
  EXPECT_EQ(look_up(token), GrantLookup::found);
  EXPECT_EQ(store_.size(), 2u);

  EXPECT_EQ(store_.issue_video_grant("clip.png").error().message, "Select a valid saved video");
  EXPECT_EQ(store_.issue_video_grant("../clip.mp4").error().message, "The saved image name is not a safe relative path");
  EXPECT_EQ(store_.issue_video_grant("  ").error().message, "Select a valid saved image");
  EXPECT_EQ(store_.size(), 2u);
}

TEST_F(VideoGrantTest, RevokingRemovesTheExactTokenOnce) {
  const std::string token = issue("a.mp4");
  const std::string upper = test::ascii_uppercase(token);
  // Tokens are stored in lowercase: the capitals name no grant, and the grant stays.
  EXPECT_EQ(revoke(upper), R"({"ok":true,"revoked":false})");
  EXPECT_EQ(look_up(upper), GrantLookup::revoked);
  EXPECT_EQ(revoke(token), R"({"ok":true,"revoked":true})");
  EXPECT_EQ(revoke(token), R"({"ok":true,"revoked":false})");
  EXPECT_EQ(look_up(token), GrantLookup::revoked);

  for (std::string malformed : {token.substr(1), token + "0", token.substr(1) + "g", std::string()}) {
    EXPECT_EQ(revoke(malformed), "The private video grant is invalid.") << malformed;
  }
}

TEST_F(VideoGrantTest, AGrantLivesExactlyTwelveHoursThenExpiresOnce) {
  const std::string token = issue("a.mp4");
  now_ += 43'200s;
  EXPECT_EQ(look_up(token), GrantLookup::found);
  now_ += 1ns;
  EXPECT_EQ(look_up(token), GrantLookup::expired);
  EXPECT_EQ(look_up(token), GrantLookup::revoked);
  EXPECT_EQ(revoke(token), R"({"ok":true,"revoked":false})");
}

TEST_F(VideoGrantTest, TheSixtyFifthGrantRemovesTheOldest) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 64; ++i) {
    tokens.push_back(issue("v" + std::to_string(i) + ".mp4"));
    now_ += 1s;
  }
  EXPECT_EQ(store_.size(), 64u);
  const std::string newest = issue("v64.mp4");
  EXPECT_EQ(store_.size(), 64u);
  EXPECT_EQ(look_up(tokens[0]), GrantLookup::revoked);
  EXPECT_EQ(look_up(tokens[1]), GrantLookup::found);
  EXPECT_EQ(look_up(newest), GrantLookup::found);

  // Expired grants go before any live one is evicted.
  now_ += 43'200s - 30s;  // tokens 1 to 33 are now older than the lifetime, 34 exactly that old
  issue("late.mp4");
  EXPECT_EQ(store_.size(), 64u - 33u + 1u);
  EXPECT_EQ(look_up(tokens[33]), GrantLookup::revoked);
  EXPECT_EQ(look_up(tokens[34]), GrantLookup::found);
}

TEST_F(VideoGrantTest, AStoreBrokenWhileHeldRefusesEveryOperation) {
  const std::string token = issue("a.mp4");
  bool throw_now = true;
  VideoGrantStore broken([&]() -> Clock::time_point {
    if (throw_now) throw std::runtime_error("clock failed");
    return now_;
  });
  // The clock is read under the lock: the failure leaves the store marked broken.
  EXPECT_THROW((void)broken.issue_video_grant("a.mp4"), std::runtime_error);
  throw_now = false;
  EXPECT_EQ(broken.issue_video_grant("a.mp4").error().message, "The private video grant store is unavailable.");
  EXPECT_EQ(broken.revoke_video_grant(token).error().message, "The private video grant store is unavailable.");
  std::string name;
  EXPECT_EQ(broken.find_video_grant(token, name), GrantLookup::unavailable);
  // The token's shape is checked before the store.
  EXPECT_EQ(broken.revoke_video_grant("x").error().message, "The private video grant is invalid.");
}

}  // namespace
}  // namespace qor::app::engine
