// The request link against the stand-in engine of devkit/engine, run as a real process on a
// port of its choosing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/engine/request_link.hpp"
#include "core/base64.hpp"
#include "core/random.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::engine {
namespace {
namespace fs = std::filesystem;

// Starts an engine process for each test. The members depend on their order: the process needs the
// folder and token declared before it, and the address is read from the process. Destruction runs
// in reverse, so the process object goes before its folder.
class StandInEngineTest : public ::testing::Test {
 protected:
  // An empty address means there is no engine to talk to, and a fatal failure here keeps the test
  // body from running.
  void SetUp() override { ASSERT_FALSE(base_.empty()); }

  // The token is copied into the callback, so the link doesn't depend on the caller's string, and
  // a test can present a token other than the engine's.
  EngineLink link(std::string token) const {
    return EngineLink({.base_address = base_, .credential = [token] { return Result<std::string>(token); }});
  }

  test::TempDir tmp_;
  std::string token_ = *random_hex_token(32);
  test::StandInEngineProcess engine_{tmp_, token_};
  std::string base_ = engine_.base();
};

bool ends_with_request_id(const std::string& message) {
  constexpr std::string_view kOpen = " (Request ";
  // The opening is 10 characters, the id 32 and the bracket 1, so the tail is 43.
  const std::size_t tail = kOpen.size() + 32 + 1;
  // The length is checked first because the subtraction below would wrap round on a shorter
  // message.
  if (message.size() < tail || !message.ends_with(")")) return false;
  std::string_view end = std::string_view(message).substr(message.size() - tail);
  std::string_view id = end.substr(kOpen.size(), 32);
  return end.starts_with(kOpen) && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST_F(StandInEngineTest, AnswersStatusAndGivesBackAnUploadedImage) {
  EngineLink engine = link(token_);
  auto status = engine.request({.endpoint = EngineEndpoint::status});
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(status->find("application") && status->find("application")->is_string());
  EXPECT_EQ(*status->find("application")->if_string(), "com.tessaline.qorvane.standalone");

  // The 8-byte PNG signature is followed by 1000 filler bytes that form no real picture, so the
  // round trip works only while nothing on the way decodes them.
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(1000, '\x01');
  auto file = tmp_.write("pick.png", png);
  auto uploaded = engine.upload_image_file(EngineEndpoint::upload_image, file, kMaxUploadBytes);
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  const json::Value* token = uploaded->find("token");
  ASSERT_TRUE(token && token->is_string());

  auto image = engine.fetch_image(EngineEndpoint::uploaded_image, "token", *token->if_string());
  ASSERT_TRUE(image) << image.error().message;
  // Comparing with the encoded original shows that all 1008 bytes came back unchanged.
  EXPECT_EQ(*image, "data:image/png;base64," + base64_encode(as_bytes(png)));

  auto gone = engine.fetch_image(EngineEndpoint::uploaded_image, "token", "upload-missing");
  // An unexpected success is turned into text, as there would be no error to read.
  EXPECT_EQ(gone ? "(success)" : gone.error().message, "The requested image is no longer available");
}

TEST_F(StandInEngineTest, RefusalsCarryTheEnginesSentenceAndRequestId) {
  auto wrong = link(std::string(64, '0')).request({.endpoint = EngineEndpoint::status});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("The engine session is not authorised. (Request "))
      << wrong.error().message;
  EXPECT_TRUE(ends_with_request_id(wrong.error().message)) << wrong.error().message;

  // Two refusals name two different requests.
  EngineLink engine = link(token_);
  json::Object body;
  body.push_back("name", "a.png");
  EngineRequest unconfirmed{.endpoint = EngineEndpoint::delete_image, .method = HttpMethod::post, .body = json::Value(body)};
  auto first = engine.request(unconfirmed);
  auto second = engine.request(unconfirmed);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(first.error().message.starts_with("This change needs the user's confirmation. (Request "))
      << first.error().message;
  EXPECT_TRUE(ends_with_request_id(second.error().message));
  // Both calls send the same request and meet the same refusal, so the id is what sets the
  // messages apart.
  EXPECT_NE(first.error().message, second.error().message);

  // The confirm header gets the request past that refusal.
  unconfirmed.confirm_header = "X-Qor-Image-Delete";
  auto confirmed = engine.request(unconfirmed);
  // The test never creates a.png, so another refusal is allowed here and only the one about
  // confirmation is ruled out.
  EXPECT_TRUE(confirmed || !confirmed.error().message.starts_with("This change needs the user's confirmation"))
      << confirmed.error().message;
}

}  // namespace
}  // namespace qor::app::engine
