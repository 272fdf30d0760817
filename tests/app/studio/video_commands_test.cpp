// The saved-video commands through the router against a forged engine that records what each
// command sent: the checks that keep a request from leaving, the one request each command sends,
// and the private grants of playback.
#include "app/studio/video_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/engine/test_servers.hpp"
#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/json_reader.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::studio {
namespace {

namespace forge = engine::forge;

// 64 lower-case hex digits, used in two ways: as the session credential each request must carry,
// and as a well-formed grant token that was never issued.
constexpr const char* kVideoToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The eight-byte PNG signature and 16 filler bytes. It is not a complete image, so the poster
// commands must pass the bytes on without decoding them.
const std::string kVideoPng = "\x89PNG\r\n\x1a\n" + std::string(16, '\x02');
// The requestId mixes upper and lower case, which shows that it is copied into the error sentence
// exactly as received.
constexpr const char* kMissing = R"({"error":"No such video.","requestId":"0123456789ABCDEF0123456789abcdef"})";

// Commands enter through the fake shell and reach a forged engine with poster, metadata and echo
// routes. Opening a video also writes to the grant store, which the tests read directly. The store
// is handed over by address, so it is declared before the shell and outlives the router that
// points to it.
class VideoServiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = engine_.server();
    auto png = [](const httplib::Request&, httplib::Response& res) { res.set_content(kVideoPng, "image/png"); };
    server.Get("/api/video-poster", png);
    server.Get("/api/active-video", png);
    server.Get("/api/video-metadata", [](const httplib::Request& req, httplib::Response& res) {
      // Only this one name is known. The same route therefore serves the successful lookup, the
      // failed one and the check made before a grant is issued.
      if (req.get_param_value("name") != "clips/known.mp4") {
        res.status = 404;
        res.set_content(kMissing, "application/json");
        return;
      }
      res.set_content(R"({"name":"clips/known.mp4","seconds":3})", "application/json");
    });
    // Places the received body unquoted in the reply, so the page's answer shows what was sent.
    // This gives valid JSON only for a request that has a JSON body.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"ok":true,"sent":)" + req.body + "}", "application/json");
    };
    for (const char* route : {"/api/set-video-preview-state", "/api/delete-video", "/api/video-review"}) {
      server.Post(route, echo);
    }
    engine::EngineLinkOptions options;
    options.base_address = engine_.base();
    options.credential = []() -> Result<std::string> { return std::string(kVideoToken); };
    // The forged engine's replies stand in for the engine's: they keep to no record.
    shell_.accept_any_answers();
    ASSERT_TRUE(install_video_commands(shell_.router(), {std::make_shared<engine::EngineLink>(options), &grants_}));
  }

  forge::ForgedEngine engine_;
  engine::VideoGrantStore grants_;
  testhooks::FakeShell shell_;
};

// A row without a target expects a refusal or a purely local answer, and the engine must then have
// seen nothing.
TEST_F(VideoServiceCommandsTest, EachCommandChecksItsArgumentsAndSendsOneRequest) {
  struct Row {
    std::string command;
    std::string args;
    std::string reply;  // the page's answer: the result as JSON, or the error sentence
    std::optional<std::string> target = std::nullopt;  // none: nothing was sent
    std::string body = "";
    std::string confirm = "";  // the X-Qor-Video-Delete header
  };
  // The poster reaches the page as a data URL in a JSON string, hence the quotes around it.
  const std::string poster = "\"data:image/png;base64," + base64_encode(as_bytes(kVideoPng)) + "\"";
  // Some rows fix the order of checks: "a.png" with state "Revealed" gets the sentence about the
  // state, and with "revealed" the one about the video. The suffix test ignores case, so "a b.MP4"
  // passes. For revoking, 63 digits are an invalid token, while 64 unknown digits succeed with
  // revoked false.
  const std::vector<Row> rows = {
      {"get_video_poster", R"({"name":"  clips/a b.MP4 "})", poster, "/api/video-poster?name=clips%2Fa+b.MP4"},
      {"get_video_poster", R"({"name":"clips/a.webm"})", "Select a valid saved video"},
      {"get_active_video_poster", "{}", poster, "/api/active-video?kind=poster"},
      {"get_video_metadata", R"({"name":"clip.png"})", "Select a valid saved video"},
      {"get_video_metadata", R"({"name":"/clip.mp4"})", "The saved image name is not a safe relative path"},
      {"get_video_metadata", R"({"name":" clips/known.mp4"})", R"({"name":"clips/known.mp4","seconds":3})",
       "/api/video-metadata?name=clips%2Fknown.mp4"},
      {"get_video_metadata", R"({"name":"clips/gone.mp4"})",
       "No such video. (Request 0123456789ABCDEF0123456789abcdef)", "/api/video-metadata?name=clips%2Fgone.mp4"},
      {"open_video_media", R"({"name":"clips/gone.mp4"})",
       "No such video. (Request 0123456789ABCDEF0123456789abcdef)", "/api/video-metadata?name=clips%2Fgone.mp4"},
      {"set_video_preview_state", R"({"request":{"name":" clips/a.mp4","previewState":"revealed","x":1}})",
       R"({"ok":true,"sent":{"name":"clips/a.mp4","previewState":"revealed"}})", "/api/set-video-preview-state",
       R"({"name":"clips/a.mp4","previewState":"revealed"})"},
      {"set_video_preview_state", R"({"request":{"name":"clips/a.png","previewState":"revealed"}})",
       "Select a valid saved video"},
      {"set_video_preview_state", R"({"request":{"name":"clips/a.png","previewState":"Revealed"}})",
       "Choose Covered or Revealed"},
      {"delete_video", R"({"request":{"name":"clips/a.mp4","previewState":"covered","reviewed":true}})",
       R"({"ok":true,"sent":{"name":"clips/a.mp4"}})", "/api/delete-video", R"({"name":"clips/a.mp4"})", "confirm"},
      {"delete_video", R"({"request":{"title":"clips/a.mp4"}})", "Select a valid saved image"},
      {"delete_video", R"({"request":"clips/a.mp4"})", "Select a valid saved image"},
      {"set_video_reviewed", R"({"request":{"name":"clips/a.mp4","reviewed":false}})",
       R"({"ok":true,"sent":{"name":"clips/a.mp4","reviewed":false}})", "/api/video-review",
       R"({"name":"clips/a.mp4","reviewed":false})"},
      {"set_video_reviewed", R"({"request":{"name":"clips/a.mp4"}})", "Choose whether to file or restore the image"},
      {"set_video_reviewed", R"({"request":{"name":"clips/a.gif","reviewed":true}})", "Select a valid saved video"},
      {"revoke_video_media", R"({"token":")" + std::string(kVideoToken).substr(1) + "\"}",
       "The private video grant is invalid."},
      {"revoke_video_media", R"({"token":")" + std::string(kVideoToken) + "\"}", R"({"ok":true,"revoked":false})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args);
    shell::Reply reply = shell_.invoke(row.command, row.args);
    EXPECT_EQ(reply.payload, row.reply);
    // Success is derived from the expected text: results here start with a brace or a quote, error
    // sentences with a letter. A row whose result is null or a number would need another rule.
    EXPECT_EQ(reply.ok, row.reply.starts_with("{") || row.reply.starts_with("\""));
    std::vector<forge::SeenRequest> seen = engine_.seen();
    // The list was cleared after the last row that sent something, so anything in it now came from
    // this row.
    if (!row.target) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, *row.target);
    // The method follows from the body: each row that expects one is a POST, the others are GETs.
    EXPECT_EQ(seen[0].method, row.body.empty() ? "GET" : "POST");
    EXPECT_EQ(seen[0].body, row.body);
    EXPECT_EQ(seen[0].header("X-Qor-Video-Delete"), row.confirm);
    EXPECT_EQ(seen[0].header("X-Qor-Session"), kVideoToken);
    // seen() keeps growing until it is cleared, and the next row expects either one request or
    // none.
    engine_.clear_seen();
  }
  // No failed open left a grant behind.
  EXPECT_EQ(grants_.size(), 0u);
}

TEST_F(VideoServiceCommandsTest, OpeningAKnownVideoIssuesAGrantThatRevokesOnce) {
  shell::Reply opened = shell_.invoke("open_video_media", R"({"name":" clips/known.mp4 "})");
  ASSERT_TRUE(opened.ok) << opened.payload;
  auto grant = json::parse(opened.payload);
  ASSERT_TRUE(grant);
  const std::string token = *grant->find("token")->if_string();
  // The token is new on each open, so only its form can be checked: 64 lower-case hex digits, the
  // form the revoke command accepts.
  EXPECT_TRUE(is_lower_hex(token, 64));
  // Comparing the whole payload shows that the URL carries the same token and that the video's
  // name is not given to the page.
  EXPECT_EQ(opened.payload, R"({"token":")" + token + R"(","url":"qor-media://localhost/)" + token + R"("})");
  std::string name;
  // On success the store writes the granted name into the second argument.
  EXPECT_EQ(grants_.find_video_grant(token, name), engine::GrantLookup::found);
  // The grant holds the trimmed name, the same one that was looked up, and not the text the page
  // sent.
  EXPECT_EQ(name, "clips/known.mp4");
  // Opening costs a single metadata request. Looking the grant up in the store does not go to the
  // engine.
  ASSERT_EQ(engine_.seen().size(), 1u);
  EXPECT_EQ(engine_.seen()[0].target, "/api/video-metadata?name=clips%2Fknown.mp4");

  const std::string revoke = R"({"token":")" + token + "\"}";
  EXPECT_EQ(shell_.invoke("revoke_video_media", revoke).payload, R"({"ok":true,"revoked":true})");
  // The first revoke removed the grant. Repeating it is not an error, so a page may revoke twice
  // and still get ok.
  EXPECT_EQ(shell_.invoke("revoke_video_media", revoke).payload, R"({"ok":true,"revoked":false})");
}

}  // namespace
}  // namespace qor::app::studio
