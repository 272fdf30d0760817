// Private video playback: the grant checks, what goes to the engine, and the strict check of what
// comes back, against forged engine replies and against the stand-in engine with its sample video.
#include "app/engine/video_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/engine/test_servers.hpp"
#include "core/text.hpp"
#include "support/ascii_case.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kVideoToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Largest video body that passes, the limit included: a reply of exactly 8 x 1024 x 1024 =
// 8,388,608 bytes gives status 200, and one byte more gives 413.
constexpr std::size_t kEightMiB = 8'388'608;

// Compared as a whole list, so an error reply with an extra, missing or reordered header fails the
// test.
const HeaderList kErrorHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                                  {"Cache-Control", "no-store, max-age=0"},
                                  {"X-Content-Type-Options", "nosniff"}};

// Without a timeout argument the link keeps its own waiting time; the test with the silent socket
// passes a short one. The credential handed out here is the value the recording server expects to
// see in the session header.
EngineLink video_link_to(const std::string& base, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  return EngineLink({.base_address = base,
                     .credential = []() -> Result<std::string> { return std::string(kVideoToken); },
                     .timeout_override = timeout});
}

// Puts the token in the URL exactly as given, so a test can also pass one in capitals and see it
// refused.
VideoRequest request_for(const std::string& token, HeaderList headers = {}) {
  return {"qor-media://localhost/" + token, std::move(headers)};
}

// The success headers in their fixed order.
HeaderList success_headers(std::string type, std::size_t length, std::string accept_ranges,
                           std::optional<std::string> content_range) {
  // The length is the size of the body in this reply, not of the whole video: 1024 for the first
  // 1024 bytes of a larger file.
  HeaderList headers = {{"Content-Type", std::move(type)},
                        {"Content-Length", std::to_string(length)},
                        {"Cache-Control", "no-store, max-age=0"},
                        {"Accept-Ranges", std::move(accept_ranges)},
                        {"Access-Control-Allow-Origin", "*"},
                        {"X-Content-Type-Options", "nosniff"}};
  // Added last and only when there is a range, so a reply with the whole video must not carry the
  // header, and a test may look for it at the back of the list.
  if (content_range) headers.emplace_back("Content-Range", *content_range);
  return headers;
}

// Each test gets its own store and clock, so grants from one test are unknown in another.
class VideoServiceTest : public ::testing::Test {
 protected:
  // A failed issue is recorded and gives an empty token instead of reading a missing value, so the
  // test goes on and fails again at its request.
  std::string grant(std::string_view name) {
    auto issued = store_.issue_video_grant(name);
    EXPECT_TRUE(issued) << issued.error().message;
    return issued ? *issued->find("token")->if_string() : std::string();
  }

  Clock::time_point now_ = Clock::time_point(100h);
  // The store reads the time through the fixture, so adding to now_ ages the grants without
  // waiting. The lambda holds this, which ties the store to the fixture's lifetime.
  VideoGrantStore store_{[this] { return now_; }};
};

// Nothing listens at the link's address, so a request that got as far as the engine would read
// 502. A 400 or 404 therefore shows that the grant check stopped it first.
TEST_F(VideoServiceTest, TokensThatAreNotGrantsAreRefusedBeforeTheEngine) {
  EngineLink nowhere = video_link_to(forge::refused_base());
  const std::string token = grant("a.mp4");
  const std::string upper = test::ascii_uppercase(token);
  struct Row {
    std::string uri;
    int status;
    std::string message;
  };
  // The first four rows break the token's form: 63 characters, 65 characters, a "g" among the hex
  // digits, and an extra path segment. The last two are well formed but name no grant in the
  // store, so they read as revoked with 404 instead of invalid with 400.
  const std::vector<Row> rows = {
      {"qor-media://localhost/" + token.substr(1), 400, "Invalid private video grant."},
      {"qor-media://localhost/" + token + "a", 400, "Invalid private video grant."},
      {"qor-media://localhost/" + token.substr(1) + "g", 400, "Invalid private video grant."},
      {"qor-media://localhost/a/" + token, 400, "Invalid private video grant."},
      {"qor-media://localhost/" + upper, 404, "Private video grant was revoked."},
      {"qor-media://localhost/" + std::string(kVideoToken), 404, "Private video grant was revoked."},
  };
  for (const Row& row : rows) {
    VideoReply reply = serve_video_request({row.uri, {}}, store_, nowhere);
    EXPECT_EQ(reply.status, row.status) << row.uri;
    EXPECT_EQ(reply.body, row.message) << row.uri;
    EXPECT_EQ(reply.headers, kErrorHeaders) << row.uri;
  }
  // The token's own URL, slashes and query aside, reaches the engine (here: nobody listens).
  for (std::string uri : {"qor-media://localhost/" + token + "/", "qor-media://other//" + token + "?t=1"}) {
    // A 502 is the wanted result here: the grant was accepted and only the connection failed.
    VideoReply reply = serve_video_request({uri, {}}, store_, nowhere);
    EXPECT_EQ(reply.status, 502) << uri;
    EXPECT_EQ(reply.body, "The local video engine is not responding.") << uri;
  }
}

TEST_F(VideoServiceTest, TheRequestCarriesTheSessionAndOnlyAPrintableRange) {
  forge::ForgedEngine engine;
  // The handler answers any query on this path, so a wrongly encoded name shows up in the recorded
  // target below and not as a failed reply.
  engine.server().Get("/api/video", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("abc", "video/mp4");
  });
  // The blanks around the name are trimmed when the grant is issued; the one inside it stays and
  // has to be encoded for the engine.
  const std::string token = grant(" qor-motion/a b.mp4 ");
  EngineLink link = video_link_to(engine.base());

  // The byte E9 is not printable ASCII. The range is dropped instead of the request being refused,
  // so the whole video comes back with status 200.
  VideoReply whole = serve_video_request(request_for(token, {{"Range", "bytes=0-1\xE9"}}), store_, link);
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, "abc");
  (void)serve_video_request(request_for(token, {{"range", "bytes=0-1"}}), store_, link);

  auto seen = engine.seen();
  // Stops the test on a wrong count, because both entries are read by index below.
  ASSERT_EQ(seen.size(), 2u);
  for (const forge::SeenRequest& request : seen) {
    EXPECT_EQ(request.method, "GET");
    // In the query the slash becomes %2F and the inner blank becomes a plus sign.
    EXPECT_EQ(request.target, "/api/video?name=qor-motion%2Fa+b.mp4");
    EXPECT_EQ(request.header("X-Qor-Session"), kVideoToken);
    EXPECT_EQ(request.headers.count("X-Qor-Request-ID"), 0u);
    EXPECT_EQ(request.headers.count("Accept"), 0u);
  }
  EXPECT_EQ(seen[0].headers.count("Range"), 0u);
  // The web view's header was named "range" in lowercase, so the service has to find it whatever
  // its case.
  EXPECT_EQ(seen[1].header("Range"), "bytes=0-1");
}

struct ForgedReply {
  // Also the name of the test case, so it has to be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::string raw;  // the engine's whole reply
  // The status the web view gets, which often differs from the engine's: a 404 or 500 in the raw
  // reply becomes 502.
  int status;
  std::string body;          // the web view's body (a message for an error)
  HeaderList headers = {};   // empty: the error headers
};

// The head must end with a line break, since the length header is joined straight onto it. The
// length given is the body's true size; rows that need a false or absent length write out their
// bytes by hand.
std::string raw_reply(std::string head, std::string_view body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::vector<ForgedReply> forged_replies() {
  // Exactly at the limit. The chunked row adds one "v", which makes 8,388,609 bytes, or 800001 in
  // the hexadecimal chunk size.
  const std::string eight_mib(kEightMiB, 'v');
  // A range must match its body: bytes 2-4 are 4 - 2 + 1 = 3 bytes and fit "abc", while 0-1023
  // promises 1024 bytes and only 1000 come. A complete reply may carry no range at all, even one
  // that spans the whole video. Where the engine sends no Accept-Ranges, the web view gets
  // "bytes". A body cut short, 3 bytes of a declared 10, gives the same 413 as one that is too
  // large.
  return {
      {"NotFoundIsUnavailable", raw_reply("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n", "{}"), 502,
       "The saved video is unavailable."},
      {"ServerErrorIsUnavailable", raw_reply("HTTP/1.1 500 Oops\r\nContent-Type: video/mp4\r\n", "x"), 502,
       "The saved video is unavailable."},
      {"TypeWithCodecIsInvalid", raw_reply("HTTP/1.1 200 OK\r\nContent-Type: video/mp4; codecs=avc1\r\n", "x"), 502,
       "The local engine returned an invalid video type."},
      {"TypeInCapitalsIsInvalid", raw_reply("HTTP/1.1 206 Partial\r\nContent-Type: Video/MP4\r\n", "x"), 502,
       "The local engine returned an invalid video type."},
      {"UnsatisfiableRangePassesAsPlainText",
       raw_reply("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Type: application/json\r\nContent-Range: bytes */5000\r\n",
                 "{}"),
       416, "{}", success_headers("text/plain", 2, "bytes", "bytes */5000")},
      {"UnsatisfiableRangeWithoutTotalIsInvalid",
       raw_reply("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */\r\n", ""), 502,
       "The local engine returned an invalid video size."},
      {"PartWithItsRangeAndAcceptRanges",
       raw_reply("HTTP/1.1 206 Partial\r\nContent-Type: video/mp4\r\nAccept-Ranges: none\r\n"
                 "Content-Range: bytes 2-4/5000\r\n",
                 "abc"),
       206, "abc", success_headers("video/mp4", 3, "none", "bytes 2-4/5000")},
      {"PartLongerThanItsRangeIsInvalid",
       raw_reply("HTTP/1.1 206 Partial\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-1023/5000\r\n",
                 std::string(1000, 'v')),
       502, "The local engine returned an invalid video byte range."},
      {"PartWithAnUnprintableRangeOmitsIt",
       raw_reply("HTTP/1.1 206 Partial\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-2/5\x80\r\n", "abc"), 502,
       "The local engine omitted the video byte range."},
      {"WholeVideoWithARangeIsInvalid",
       raw_reply("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-2/3\r\n", "abc"), 502,
       "The local engine returned an invalid complete video response."},
      {"WholeVideoOfEightMiBPasses", raw_reply("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n", eight_mib), 200,
       eight_mib, success_headers("video/mp4", kEightMiB, "bytes", std::nullopt)},
      {"DeclaredLengthAboveEightMiBIsRefusedUnread",
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 8388609\r\n\r\nv", 413,
       "The local engine returned an oversized video range."},
      {"UndeclaredBodyAboveEightMiBIsRefused",
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n800001\r\n" + eight_mib +
           "v\r\n0\r\n\r\n",
       413, "The local engine returned an oversized video range."},
      {"TruncatedBodyIsRefused", "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 10\r\n\r\nabc", 413,
       "The local engine returned an oversized video range."},
  };
}

class VideoServiceReplyTest : public VideoServiceTest, public ::testing::WithParamInterface<ForgedReply> {};

TEST_P(VideoServiceReplyTest, TheEnginesReplyIsCheckedBeforeItReachesTheWebView) {
  const ForgedReply& forged = GetParam();
  // Sends its bytes whatever is asked, so the outcome depends on the reply alone. It has to live
  // until the request is done, as its destructor ends the serving thread.
  forge::RawReplyServer engine(forged.raw);
  VideoReply reply = serve_video_request(request_for(grant("a.mp4")), store_, video_link_to(engine.base()));
  EXPECT_EQ(reply.status, forged.status);
  // Sizes are compared first, so a wrong length is reported as two numbers.
  EXPECT_EQ(reply.body.size(), forged.body.size());
  // EXPECT_EQ prints both values when they differ. Bodies of 200 bytes or more are compared as a
  // plain condition, to keep 8 MiB out of the test log.
  if (reply.body.size() < 200) EXPECT_EQ(reply.body, forged.body);
  else EXPECT_TRUE(reply.body == forged.body);
  EXPECT_EQ(reply.headers, forged.headers.empty() ? kErrorHeaders : forged.headers);
}

INSTANTIATE_TEST_SUITE_P(Replies, VideoServiceReplyTest, ::testing::ValuesIn(forged_replies()),
                         [](const ::testing::TestParamInfo<ForgedReply>& info) { return info.param.name; });

TEST_F(VideoServiceTest, AnEngineThatNeverAnswersOrNoCredentialIsAnErrorReply) {
  const std::string token = grant("a.mp4");
  // The system completes the connection from the listen queue, but no reply ever comes, so the
  // timeout alone ends the wait.
  forge::LoopbackSocket silent(true);
  VideoReply waited = serve_video_request(request_for(token), store_, video_link_to(silent.base(), 300ms));
  EXPECT_EQ(waited.status, 502);
  EXPECT_EQ(waited.body, "The local video engine is not responding.");

  EngineLink no_credential({.base_address = silent.base(),
                            .credential = []() -> Result<std::string> { return fail("No credential here."); }});
  // The credential's own message becomes the body, with 500 instead of the 502 used for an engine
  // that does not respond.
  VideoReply refused = serve_video_request(request_for(token), store_, no_credential);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "No credential here.");
  EXPECT_EQ(refused.headers, kErrorHeaders);

  // An address that cannot be used is also a 500, since no engine was ever contacted.
  VideoReply unusable = serve_video_request(request_for(token), store_, video_link_to("not a url"));
  EXPECT_EQ(unusable.status, 500);
  EXPECT_EQ(unusable.body, "Local video connection is unavailable.");
}

// The stand-in engine serves its sample video with byte ranges.
class VideoServiceStandInTest : public VideoServiceTest {
 protected:
  // A fatal failure here keeps the test body from running without an engine address.
  void SetUp() override { ASSERT_FALSE(engine_.base().empty()); }

  // The order of these three members matters: the engine works in the folder and the link needs
  // the engine's address. They are destroyed in reverse, so the engine is gone before its folder.
  test::TempDir tmp_;
  test::StandInEngineProcess engine_{tmp_, kVideoToken};
  EngineLink link_ = video_link_to(engine_.base());
};

TEST_F(VideoServiceStandInTest, ARangeOfTheSampleVideoComesBackWithTheEnginesRange) {
  const std::string token = grant("qor-motion/samples/stand-in.mp4");
  VideoReply part = serve_video_request(request_for(token, {{"Range", "bytes=0-1023"}}), store_, link_);
  EXPECT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.headers, success_headers("video/mp4", 1024, "bytes", "bytes 0-1023/1048583"));
  const std::string sample = test::read_file(tmp_ / "data/media/qor-motion/samples/stand-in.mp4");
  // Must stop the test: taking the tail of a shorter file at offset 1,048,580 would throw.
  ASSERT_EQ(sample.size(), 1'048'583u);
  EXPECT_TRUE(part.body == sample.substr(0, 1024));

  // The grant is not used up: the next range, and one past the end.
  VideoReply tail = serve_video_request(request_for(token, {{"Range", "bytes=1048580-"}}), store_, link_);
  // An open range runs to the last byte: 1,048,583 - 1,048,580 leaves three bytes.
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, sample.substr(1'048'580));
  VideoReply beyond = serve_video_request(request_for(token, {{"Range", "bytes=2000000-"}}), store_, link_);
  // Offset 2,000,000 lies past the end, so the reply names just the total size, with a star in
  // place of a range.
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
  EXPECT_EQ(beyond.headers.back(), (std::pair<std::string, std::string>{"Content-Range", "bytes */1048583"}));

  const std::string upper = test::ascii_uppercase(token);
  VideoReply capitals = serve_video_request(request_for(upper), store_, link_);
  EXPECT_EQ(capitals.status, 404);
  EXPECT_EQ(capitals.body, "Private video grant was revoked.");

  // An unknown video is the engine's 4xx: unavailable.
  VideoReply missing = serve_video_request(request_for(grant("qor-motion/none.mp4")), store_, link_);
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "The saved video is unavailable.");
}

TEST_F(VideoServiceStandInTest, AGrantOlderThanTwelveHoursExpiresOnceThenReadsRevoked) {
  const std::string token = grant("qor-motion/samples/stand-in.mp4");
  now_ += 43'200s;
  // 43,200 seconds are exactly twelve hours, and a grant of that age still works.
  EXPECT_EQ(serve_video_request(request_for(token, {{"Range", "bytes=0-1"}}), store_, link_).status, 206);
  now_ += 1ms;
  VideoReply expired = serve_video_request(request_for(token), store_, link_);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body, "Private video grant expired.");
  EXPECT_EQ(expired.headers, kErrorHeaders);
  // The expired look-up removed the grant, so the same token is now simply unknown: 410 once, then
  // 404.
  VideoReply after = serve_video_request(request_for(token), store_, link_);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, "Private video grant was revoked.");
}

}  // namespace
}  // namespace qor::app::engine
