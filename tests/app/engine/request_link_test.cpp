/*
 * Checks the HTTP link between the app and its local engine, using real servers on loopback. Tests
 * register a route on a forged engine, make a call through EngineLink, and then compare both the
 * returned value or sentence and the request the engine recorded. JSON calls, image downloads and
 * file uploads share the session credential and the request id, but images have error sentences of
 * their own. Other tests replace the engine with a refusing, silent or truncating server to tell
 * the transport failures apart.
 */
#include "app/engine/request_link.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/engine_error.hpp"
#include "app/engine/test_servers.hpp"
#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::engine {
namespace {
using namespace std::chrono_literals;

const std::string kCredential(64, 'c');
// Mixes upper and lower case on purpose, to show that the engine's id is passed on as it came.
const std::string kMixedId = "0123456789ABCDEFabcdef0123456789";
constexpr const char* kInvalidPrefix = "AI Qor Studio returned an invalid response: ";

// Without a timeout the override stays unset and the link uses its own limits; tests that wait for
// a timeout pass a short one.
EngineLink link_to(const std::string& base, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  return EngineLink({.base_address = base,
                     .credential = [] { return Result<std::string>(kCredential); },
                     .timeout_override = timeout});
}

// Accepts only the form the link creates itself: exactly 32 lower-case hexadecimal digits. The
// engine's mixed-case id above would fail here.
bool is_request_id(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

using test::text_of;

class RequestLinkTest : public ::testing::Test {
 protected:
  // The engine must be declared before the link: members are built in this order, and link_ needs
  // the engine's address.
  forge::ForgedEngine engine_;
  EngineLink link_ = link_to(engine_.base());
};

TEST_F(RequestLinkTest, ErrorReplyBecomesTheEnginesSentenceWithItsRequestId) {
  engine_.server().Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":"The model is busy.","requestId":")" + kMixedId + R"("})", "application/json");
  });
  json::Object body;
  // Pushed in the order prompt, model, so that the sorted body checked below cannot come about by
  // chance.
  body.push_back("prompt", "a cat");
  body.push_back("model", "m");
  auto reply = link_.request({.endpoint = EngineEndpoint::generate,
                              .method = HttpMethod::post,
                              .body = json::Value(std::move(body)),
                              .confirm_header = "X-Qor-Image-Delete"});
  // The engine's own sentence is shown as it is, with its request id added in brackets so that a
  // user can quote it.
  EXPECT_EQ(text_of(reply), "The model is busy. (Request " + kMixedId + ")");

  auto seen = engine_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/generate");
  EXPECT_EQ(seen[0].header("X-Qor-Session"), kCredential);
  EXPECT_TRUE(is_request_id(seen[0].header("X-Qor-Request-ID")));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The caller names only the header; the link supplies the value "confirm".
  EXPECT_EQ(seen[0].header("X-Qor-Image-Delete"), "confirm");
  EXPECT_EQ(seen[0].body, R"({"model":"m","prompt":"a cat"})");  // compact, keys sorted
}

TEST_F(RequestLinkTest, GivesEachReplyItsSentence) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string content_type;
    std::string expected;  // "=" + compact JSON for a success, else the sentence's start
  };
  // A success needs a JSON body, so 204 and an empty 200 are failures too. Error replies that are
  // not JSON count as invalid, whatever their status. A blank error text gives way to a general
  // sentence, and the id "abc" is dropped because it lacks the form of a request id; a usable text
  // keeps its outer blanks.
  const Case cases[] = {
      {"2xx JSON", 201, R"({"ok":true,"n":[1]})", "application/json", R"(={"ok":true,"n":[1]})"},
      {"204", 204, "", "", kInvalidPrefix},
      {"200 without a body", 200, "", "application/json", kInvalidPrefix},
      {"200 not JSON", 200, "<html>", "text/html", kInvalidPrefix},
      {"404 plain text", 404, "Not Found", "text/plain", kInvalidPrefix},
      {"blank error", 409, R"({"error":"   ","requestId":"abc"})", "application/json", "AI Qor Studio rejected the request"},
      {"error with blanks", 400, R"({"error":"  Pick a model.  "})", "application/json", "  Pick a model.  "},
  };
  const Case* current = nullptr;
  // The route is registered once and reads the case through a reference to the pointer. That works
  // because each call waits for its reply before the loop moves the pointer on.
  engine_.server().Get("/api/runs", [&current](const httplib::Request&, httplib::Response& res) {
    res.status = current->status;
    if (!current->content_type.empty()) res.set_content(current->body, current->content_type.c_str());
  });
  for (const Case& c : cases) {
    current = &c;
    auto reply = link_.request({.endpoint = EngineEndpoint::runs});
    // The leading "=" marks a success and is put in front of the actual JSON, so both sides carry
    // it.
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(reply) << c.what << ": " << reply.error().message;
      EXPECT_EQ("=" + json::to_compact(*reply), c.expected) << c.what;
    } else {
      ASSERT_FALSE(reply) << c.what;
      EXPECT_TRUE(reply.error().message.starts_with(c.expected)) << c.what << ": " << reply.error().message;
      // The prefix alone is not enough: some detail has to follow it. The other sentences must
      // match in full.
      if (c.expected == kInvalidPrefix) EXPECT_GT(reply.error().message.size(), c.expected.size()) << c.what;
      else EXPECT_EQ(reply.error().message, c.expected) << c.what;
    }
  }
}

TEST_F(RequestLinkTest, EveryRequestGetsAFreshIdAndBodylessPostsCarryNoContentType) {
  engine_.server().Post("/api/pause", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(link_.request({.endpoint = EngineEndpoint::pause, .method = HttpMethod::post}));
  // The same call is made twice, so an id kept by the link or derived from the request would
  // repeat.
  ASSERT_TRUE(link_.request({.endpoint = EngineEndpoint::pause, .method = HttpMethod::post}));
  auto seen = engine_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(is_request_id(seen[0].header("X-Qor-Request-ID")));
  EXPECT_TRUE(is_request_id(seen[1].header("X-Qor-Request-ID")));
  EXPECT_NE(seen[0].header("X-Qor-Request-ID"), seen[1].header("X-Qor-Request-ID"));
  EXPECT_EQ(seen[0].header("Content-Type"), "");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(RequestLinkTest, GetJsonSendsOneFormEncodedQueryPair) {
  engine_.server().Get("/api/image-metadata", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name":"x"})", "application/json");
  });
  auto reply = link_.get_json(EngineEndpoint::image_metadata, "name", "a b/c*~é");
  ASSERT_TRUE(reply) << reply.error().message;
  auto seen = engine_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Form encoding turns the blank into "+", leaves "*" alone and escapes "~" as %7E. The "é" is
  // escaped byte by byte from its UTF-8 form, C3 A9.
  EXPECT_EQ(seen[0].target, "/api/image-metadata?name=a+b%2Fc*%7E%C3%A9");
  EXPECT_EQ(seen[0].header("X-Qor-Session"), kCredential);
  EXPECT_TRUE(is_request_id(seen[0].header("X-Qor-Request-ID")));
}

TEST_F(RequestLinkTest, CredentialFailureSendsNothing) {
  // The credential source fails here while the engine is reachable, so the empty record at the end
  // shows that the link asks for the credential before sending anything.
  EngineLink link({.base_address = engine_.base(),
                   .credential = [] { return Result<std::string>(fail("Local application data is unavailable.")); }});
  EXPECT_EQ(text_of(link.request({.endpoint = EngineEndpoint::status})), "Local application data is unavailable.");
  EXPECT_EQ(text_of(link.get_json(EngineEndpoint::history, "a", "b")), "Local application data is unavailable.");
  EXPECT_EQ(text_of(link.fetch_image(EngineEndpoint::image, "a", "b")), "Local application data is unavailable.");
  EXPECT_EQ(text_of(link.upload_image_bytes(EngineEndpoint::upload_image, "x")), "Local application data is unavailable.");
  EXPECT_TRUE(engine_.seen().empty());
}

TEST(RequestLinkTransport, TellsARefusedConnectionAsTheEngineNotRunning) {
  auto link = link_to(forge::refused_base());
  // All four kinds of call must give the same sentence, including the image call, which words
  // other failures differently.
  EXPECT_EQ(text_of(link.request({.endpoint = EngineEndpoint::status})), kEngineNotRunning);
  EXPECT_EQ(text_of(link.get_json(EngineEndpoint::history, "a", "b")), kEngineNotRunning);
  EXPECT_EQ(text_of(link.fetch_image(EngineEndpoint::image, "a", "b")), kEngineNotRunning);
  EXPECT_EQ(text_of(link.upload_image_bytes(EngineEndpoint::upload_image, "x")), kEngineNotRunning);
}

TEST(RequestLinkTransport, AnEngineThatNeverAnswersTimesOut) {
  forge::LoopbackSocket stalled(true);  // connections queue but are never accepted
  // The kernel completes the connection from the listen queue, so connecting succeeds and it is
  // the wait for an answer that runs out. The override of 150 ms applies to every call below,
  // which keeps the test short.
  auto link = link_to(stalled.base(), 150ms);
  json::Value empty{json::Object()};
  EXPECT_EQ(text_of(link.request({.endpoint = EngineEndpoint::assistant_analyze_image,
                                   .method = HttpMethod::post,
                                   .body = empty})),
            kEngineTimedOut);
  EXPECT_EQ(text_of(link.get_json(EngineEndpoint::history, "a", "b")), kEngineTimedOut);
  EXPECT_EQ(text_of(link.fetch_image(EngineEndpoint::image, "a", "b")), kEngineTimedOut);
  EXPECT_EQ(text_of(link.upload_image_bytes(EngineEndpoint::upload_image, "x")), kEngineTimedOut);
}

TEST(RequestLinkTransport, ABodyCutShortIsAnInvalidResponse) {
  // Announces 100 bytes and closes after 10. The received part must not be passed on as if it were
  // complete.
  forge::RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100\r\n\r\n0123456789");
  auto link = link_to(server.base());
  auto reply = link.request({.endpoint = EngineEndpoint::status});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with(kInvalidPrefix)) << reply.error().message;
  // The same short reply gets the image sentence here, so the wording depends on the call and not
  // on the content type.
  auto image = link.fetch_image(EngineEndpoint::image, "name", "a.png");
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().message.starts_with("Could not read the local image: ")) << image.error().message;
}

// The engine here keeps a connection for two requests and then closes it, as an engine that
// restarts or times idle connections out does.
TEST(RequestLinkKeepAlive, RequestsShareAConnectionAndANewOneFollowsWhenTheEngineClosesIt) {
  httplib::Server server;
  // Two requests per connection make the server close it after the second, so the third call finds
  // its kept connection gone and must open another without reporting an error.
  server.set_keep_alive_max_count(2);
  server.set_keep_alive_timeout(1);
  std::mutex mutex;
  std::vector<int> ports;
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // The client's port identifies the connection: equal ports mean that it was reused.
    ports.push_back(req.remote_port);
    if (req.path == "/api/image") res.set_content("\x89PNG", "image/png");
    else res.set_content(R"({"status":"idle"})", "application/json");
  });
  // Binding comes before the thread starts, so the port is known and the link can be given its
  // address.
  int port = server.bind_to_any_port("127.0.0.1");
  // Listening blocks until stop is called, hence the thread of its own. The wait below keeps the
  // first request from coming before the server runs.
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  auto link = link_to("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(test::answer_text(link.request({.endpoint = EngineEndpoint::status})), R"(ok: {"status":"idle"})");
  EXPECT_EQ(test::answer_text(link.get_json(EngineEndpoint::history, "folder", "a")), R"(ok: {"status":"idle"})");
  auto image = link.fetch_image(EngineEndpoint::image, "kind", "output");
  // The four bytes 89 50 4E 47 encode to iVBORw==, with two padding signs because one byte is left
  // over after the first three.
  EXPECT_EQ(image ? *image : text_of(image), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(test::answer_text(link.request({.endpoint = EngineEndpoint::status})), R"(ok: {"status":"idle"})");
  server.stop();
  // The handler refers to local variables of this test, so the thread has to end before they go.
  thread.join();

  std::lock_guard lock(mutex);
  // Four calls give four entries. A request sent a second time after the closed connection would
  // add a fifth if it reached the handler.
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], ports[1]) << "the second request reuses the first one's connection";
  EXPECT_NE(ports[1], ports[2]) << "the engine closed that connection; a new one serves the third";
  EXPECT_EQ(ports[2], ports[3]);
}

TEST(RequestLinkSetup, ABadBaseAddressIsAPreparationFailure) {
  // The address cannot be parsed, so the failure comes before any connection is tried, and images
  // again have their own sentence.
  auto link = link_to("not a url");
  EXPECT_TRUE(text_of(link.request({.endpoint = EngineEndpoint::status}))
                  .starts_with("Could not prepare the local app connection: "));
  EXPECT_TRUE(text_of(link.fetch_image(EngineEndpoint::image, "a", "b"))
                  .starts_with("Could not prepare the local image connection: "));
}

// Lets a test decide for each fetch what the image route answers. The handler calls reply_ at the
// time of the request, so reply_ must be set before the first fetch; calling an empty
// std::function throws.
class ImageFetchTest : public RequestLinkTest {
 protected:
  // One route handler for the whole test (the first registered one wins); cases swap reply_.
  void SetUp() override {
    engine_.server().Get("/api/image", [this](const httplib::Request&, httplib::Response& res) { reply_(res); });
  }
  void serve(int status, std::string content_type, std::string body) {
    // Captures by value, because the function runs after serve has returned and its parameters are
    // gone.
    reply_ = [=](httplib::Response& res) {
      res.status = status;
      if (content_type.empty()) {
        res.body = body;  // no Content-Type at all
      } else {
        res.set_content(body, content_type.c_str());
      }
    };
  }
  std::function<void(httplib::Response&)> reply_;
};

TEST_F(ImageFetchTest, AnswersADataUrlWithTheCanonicalType) {
  // Case and parameters of the content type are ignored when it is compared, and the data URL gets
  // the plain form "image/png" rather than the server's spelling.
  serve(200, "IMAGE/PNG; q=1", "\x89PNG-bytes");
  auto image = link_.fetch_image(EngineEndpoint::image, "name", "a b.png");
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(*image, "data:image/png;base64," + base64_encode(as_bytes("\x89PNG-bytes")));
  auto seen = engine_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/image?name=a+b.png");
  EXPECT_EQ(seen[0].header("X-Qor-Session"), kCredential);
  EXPECT_TRUE(is_request_id(seen[0].header("X-Qor-Request-ID")));
}

TEST_F(ImageFetchTest, RefusesMissingImagesAndUnsupportedTypes) {
  const char* unsupported = "AI Qor Studio did not return a supported image";
  struct Case {
    int status;
    std::string type;
    std::string expected;
  };
  // The status is looked at before the type, so a 500 marked as image/png is still a missing
  // image. For images the engine's own error text is not shown. "image/jpg" is refused because the
  // registered name is image/jpeg.
  const Case cases[] = {
      {404, "application/json", "The requested image is no longer available"},
      {500, "image/png", "The requested image is no longer available"},
      {200, "image/gif", unsupported},
      {200, "image/jpg", unsupported},
      {200, "", unsupported},
  };
  for (const Case& c : cases) {
    serve(c.status, c.type, R"({"error":"gone","requestId":"0123456789abcdef0123456789abcdef"})");
    EXPECT_EQ(text_of(link_.fetch_image(EngineEndpoint::image, "name", "a.png")), c.expected) << c.status << c.type;
  }
  // A stray byte after "image/png" makes it another type, so comparing only the beginning would be
  // wrong. The raw server sends the header exactly as written.
  forge::RawReplyServer raw("HTTP/1.1 200 OK\r\nContent-Type: image/png\x80\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(text_of(link_to(raw.base()).fetch_image(EngineEndpoint::image, "name", "a.png")), unsupported);
}

TEST_F(ImageFetchTest, HoldsItsSizeLimitWithAndWithoutADeclaredLength) {
  // Served from one buffer without copies: only the link's own work is measured by the run time.
  static const std::string buffer(1 << 20, 'x');
  auto serve_bytes = [&](std::size_t total, bool declared) {
    reply_ = [total, declared](httplib::Response& res) {
      // Sends at most 1 MiB for each call, starting at the given offset. A chunked reply of 2.5
      // MiB takes two full pieces, one half piece and a last call that finds nothing left and ends
      // the stream.
      auto provide = [total](std::size_t offset, httplib::DataSink& sink) {
        std::size_t n = std::min(total - offset, buffer.size());
        if (n == 0) {
          sink.done();
          return true;
        }
        return sink.write(buffer.data(), n);
      };
      // A declared length can be judged from the header alone. Without one, the link has to count
      // the bytes as they arrive, so both ways need testing.
      if (declared) {
        res.set_content_provider(total, "image/webp",
                                 [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return provide(offset, sink);
                                 });
      } else {
        // The counter is shared because std::function may copy the callback, and all copies have
        // to go on from the same position.
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("image/webp", [provide, sent, total](std::size_t, httplib::DataSink& sink) {
          // The old position is kept before the counter moves on, since provide needs the start of
          // this piece and not its end.
          std::size_t before = *sent;
          *sent += std::min(total - before, buffer.size());
          return provide(before, sink);
        });
      }
    };
  };
  const std::size_t prefix = std::string("data:image/webp;base64,").size();
  // The bound is on size, not speed: a slow (sanitized, loaded) machine must not time out first.
  const EngineLink link = link_to(engine_.base(), std::chrono::minutes(5));
  // An image of exactly the limit is accepted; the loop below shows that one more byte is refused.
  serve_bytes(kMaxEngineImageBytes, true);
  auto image = link.fetch_image(EngineEndpoint::image, "name", "a.webp");
  ASSERT_TRUE(image) << image.error().message;
  // The limit applies to the raw bytes. The returned text is about a third longer through base64,
  // plus the 23 characters of the prefix.
  EXPECT_EQ(image->size(), prefix + base64_encoded_size(kMaxEngineImageBytes));
  EXPECT_EQ(image->substr(prefix, 4), "eHh4");  // "xxx"
  image = Result<std::string>(std::string());   // give the memory back before the next case

  const char* too_large = "The requested image exceeds the 64 MB desktop preview limit";
  for (bool declared : {true, false}) {
    serve_bytes(kMaxEngineImageBytes + 1, declared);
    EXPECT_EQ(text_of(link.fetch_image(EngineEndpoint::image, "name", "a.webp")), too_large) << declared;
  }
}

// Its route answers with the number of body bytes it received, so a reply shows what arrived as
// well as that the call succeeded.
class UploadTest : public RequestLinkTest {
 protected:
  void SetUp() override {
    engine_.server().Post("/api/upload-image", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"ok":true,"bytes":)" + std::to_string(req.body.size()) + "}", "application/json");
    });
  }
  qor::test::TempDir tmp_;
};

TEST_F(UploadTest, StreamsTheFileWithItsLength) {
  // Eight bytes of signature and 300,000 of filling make the 300008 that the engine reports back.
  // The signature contains a line break pair and bytes that are not text, so any conversion on the
  // way would show.
  std::string content = "\x89PNG\r\n\x1a\n" + std::string(300'000, 'p');
  auto file = tmp_.write("pick.png", content);
  std::filesystem::create_symlink(file, tmp_ / "link.png");  // a picked link is followed
  // The last argument is the size limit. It equals the file's size here, so a file exactly at the
  // limit goes through.
  auto reply = link_.upload_image_file(EngineEndpoint::upload_image, tmp_ / "link.png", content.size());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::to_compact(*reply), R"({"ok":true,"bytes":300008})");
  auto seen = engine_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, content);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
  // The length is the target file's, not that of the link that names it.
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(seen[0].header("X-Qor-Session"), kCredential);
  EXPECT_TRUE(is_request_id(seen[0].header("X-Qor-Request-ID")));
}

TEST_F(UploadTest, RefusesEmptyFilesFoldersAndOversizedFiles) {
  tmp_.write("empty.png", "");
  tmp_.write("eleven.png", "01234567890");
  std::filesystem::create_directories(tmp_ / "folder");
  // A folder gets the same sentence as an empty file. Eleven bytes break the limit of 10 passed
  // below, and the sentence says 50 MB whatever limit was passed.
  const std::pair<std::string, std::string> cases[] = {
      {"empty.png", "Choose a non-empty file."},
      {"folder", "Choose a non-empty file."},
      {"eleven.png", "Image uploads are limited to 50 MB."},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(text_of(link_.upload_image_file(EngineEndpoint::upload_image, tmp_ / name, 10)), expected) << name;
  }
  EXPECT_TRUE(text_of(link_.upload_image_file(EngineEndpoint::upload_image, tmp_ / "missing.png", 10))
                  .starts_with("Could not inspect the selected file: "));
  // The size and kind of file are settled before any request is made, so the engine has seen
  // nothing so far. This has to stand before the next call, which does send.
  EXPECT_TRUE(engine_.seen().empty());
  // The file refused above passes once the limit equals its size.
  EXPECT_TRUE(link_.upload_image_file(EngineEndpoint::upload_image, tmp_ / "eleven.png", 11));
}

TEST_F(UploadTest, SendsCheckedBytes) {
  auto reply = link_.upload_image_bytes(EngineEndpoint::upload_image, "\xff\xd8\xff-jpeg");
  ASSERT_TRUE(reply) << reply.error().message;
  auto seen = engine_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // These bytes are not valid UTF-8 and must arrive unchanged, as raw content and not as JSON
  // text.
  EXPECT_EQ(seen[0].body, "\xff\xd8\xff-jpeg");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
}

}  // namespace
}  // namespace qor::app::engine
