// The queue and run commands against the stand-in engine, through a recording proxy that shows
// exactly what each command sent and what the engine answered.
#include "app/studio/queue_commands.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::studio {
namespace {

using namespace std::chrono_literals;

constexpr const char* kQueueToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One exchange as it passed through the proxy.
struct Exchange {
  std::string method;
  std::string target;
  bool has_body_headers;  // Content-Length or Content-Type sent
  std::string content_type;
  std::string body;
  // The engine's status, or 0 when it gave no answer at all; `reply` is empty then.
  int status;
  std::string reply;
};

// Passes requests on to the engine unchanged and records both sides.
class RecordingProxy {
 public:
  // Installs the handlers, binds the port and only then starts the thread, so base() names a
  // usable address as soon as the constructor returns.
  explicit RecordingProxy(const std::string& engine_base) : engine_(engine_base) {
    engine_.set_read_timeout(30, 0);
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Headers headers;
      // Of the request's headers only these two and the content type reach the engine. A further
      // header that the engine comes to depend on has to be added here.
      for (const char* name : {"X-Qor-Session", "X-Qor-Request-ID"}) {
        if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
      }
      const std::string type = req.get_header_value("Content-Type");
      httplib::Result answer = req.method == "GET" ? engine_.Get(req.target, headers)
                                                   : engine_.Post(req.target, headers, req.body, type);
      // Recorded before the reply is set, so once a command has returned, take() is sure to hold
      // its exchange.
      Exchange seen{req.method, req.target, req.has_header("Content-Length") || req.has_header("Content-Type"),
                    type, req.body, answer ? answer->status : 0, answer ? answer->body : ""};
      {
        // The handler runs on the server's threads while the test calls take() on its own, so both
        // sides lock the list.
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      // The code 599 tells the caller that the proxy got no answer, while the record shows status
      // 0.
      if (!answer) {
        res.status = 599;
        return;
      }
      res.status = answer->status;
      res.set_content(answer->body, answer->get_header_value("Content-Type"));
    };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    // Each reply closes its connection: a kept one would hold the server's stop for seconds.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would wait for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingProxy() {
    // The stop has to come first: the thread sits in the listen loop, and the join returns only
    // when that loop ends.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Exchange> take() {
    std::lock_guard lock(mutex_);
    // Hands over the list and leaves an empty one, so each call shows only what passed since the
    // last.
    return std::exchange(seen_, {});
  }

 private:
  httplib::Client engine_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Exchange> seen_;
};

// The credential is a function returning a result and not a plain text; here it succeeds with the
// token every time.
std::shared_ptr<const engine::EngineLink> link_to(const std::string& base) {
  engine::EngineLinkOptions options;
  options.base_address = base;
  options.credential = []() -> Result<std::string> { return std::string(kQueueToken); };
  return std::make_shared<engine::EngineLink>(std::move(options));
}

class QueueCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(install_queue_commands(shell_.router(), link_to(proxy_.base()))); }

  test::TempDir tmp_;
  test::StandInEngineProcess engine_{tmp_, kQueueToken};
  RecordingProxy proxy_{engine_.base()};
  testhooks::FakeShell shell_;
};

// Checks each command twice over: the request against the row, and the reply against what the
// engine really answered. The index 4294967295 is the largest 32-bit unsigned value and must
// arrive intact. Expected bodies have sorted keys and no spaces, so `[1, "two"]` becomes
// `[1,"two"]`.
TEST_F(QueueCommandsTest, EachCommandSendsOneRequestAndReturnsTheEnginesReply) {
  struct Row {
    std::string command;
    std::string args;
    std::string method;
    std::string path;
    std::optional<std::string> body;  // none: no body at all
  };
  const std::vector<Row> rows = {
      {"get_models", "{}", "GET", "/api/models", std::nullopt},
      {"get_generation_status", "{}", "GET", "/api/status", std::nullopt},
      {"get_runs", "{}", "GET", "/api/runs", std::nullopt},
      {"queue_run_next", R"({"runNext":true,"index":0})", "POST", "/api/queue-run-next",
       R"({"index":0,"runNext":true})"},
      {"queue_run_next", R"({"index":4294967295,"runNext":false})", "POST", "/api/queue-run-next",
       R"({"index":4294967295,"runNext":false})"},
      {"cancel_queue_item", R"({"queueItemId":"q-1"})", "POST", "/api/cancel-queue-item",
       R"({"queueItemId":"q-1"})"},
      {"cancel_queue_item", R"({"queueItemId":""})", "POST", "/api/cancel-queue-item", R"({"queueItemId":""})"},
      {"pause_generation", "{}", "POST", "/api/pause", "{}"},
      {"resume_generation", "{}", "POST", "/api/resume", "{}"},
      {"cancel_generation", "{}", "POST", "/api/cancel", "{}"},
      {"clear_generation_queue", "{}", "POST", "/api/clear-queue", "{}"},
      {"set_run_state", R"({"request":{"runId":"r-1","pinned":true}})", "POST", "/api/run-state",
       R"({"pinned":true,"runId":"r-1"})"},
      {"set_run_state", R"({"request":null})", "POST", "/api/run-state", "null"},
      {"clear_reviewed_runs", "{}", "POST", "/api/clear-reviewed-runs", "{}"},
      {"set_model_preferences", R"({"request":{"model":"qor-sketch","notes":"x y","favorite":true}})", "POST",
       "/api/model-prefs", R"({"favorite":true,"model":"qor-sketch","notes":"x y"})"},
      {"set_model_preferences", R"({"request":[1, "two"]})", "POST", "/api/model-prefs", R"([1,"two"])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args);
    shell::Reply reply = shell_.invoke(row.command, row.args);
    std::vector<Exchange> seen = proxy_.take();
    // Fatal, since the next line reads the first entry; it also catches a command that sends
    // twice.
    ASSERT_EQ(seen.size(), 1u);
    const Exchange& sent = seen[0];
    EXPECT_EQ(sent.method, row.method);
    EXPECT_EQ(sent.target, row.path);
    if (row.body) {
      EXPECT_EQ(sent.body, *row.body);
      EXPECT_EQ(sent.content_type, "application/json");
    } else {
      // A GET must not even announce an empty body.
      EXPECT_FALSE(sent.has_body_headers);
      EXPECT_EQ(sent.body, "");
    }
    // The engine's reply, unchanged: its document, or its sentence.
    auto answered = json::parse(sent.reply);
    ASSERT_TRUE(answered) << sent.reply;
    // The table does not say which rows the engine accepts. The recorded status decides which kind
    // of reply is expected, so both outcomes are held to the engine's own words.
    if (sent.status >= 200 && sent.status < 300) {
      EXPECT_TRUE(reply.ok) << reply.payload;
      EXPECT_EQ(reply.payload, json::to_compact(*answered));
    } else {
      ASSERT_FALSE(reply.ok);
      const std::string* error = answered->find("error") ? answered->find("error")->if_string() : nullptr;
      ASSERT_TRUE(error) << sent.reply;
      // Only the beginning is compared, because the request's identifier follows the sentence.
      EXPECT_TRUE(reply.payload.starts_with(*error + " (Request ")) << reply.payload;
    }
  }
}

// Holds values just outside the index range, such as -1 and 4294967296, one above the largest
// accepted, along with a fraction, wrong kinds and missing arguments.
TEST_F(QueueCommandsTest, ArgumentsOfTheWrongKindNeverReachTheEngine) {
  for (std::string args : {R"({"index":-1,"runNext":true})", R"({"index":1.5,"runNext":true})",
                           R"({"index":4294967296,"runNext":true})", R"({"index":0,"runNext":"yes"})",
                           R"({"index":0})"}) {
    shell::Reply reply = shell_.invoke("queue_run_next", args);
    EXPECT_FALSE(reply.ok) << args;
    EXPECT_TRUE(reply.payload.starts_with("invalid args `")) << reply.payload;
  }
  for (std::string args : {R"({"queueItemId":7})", "{}"}) {
    EXPECT_FALSE(shell_.invoke("cancel_queue_item", args).ok) << args;
  }
  EXPECT_FALSE(shell_.invoke("set_run_state", "{}").ok);
  // One look at the end covers all the calls above, as nothing was taken in between.
  EXPECT_TRUE(proxy_.take().empty());
}

TEST(QueueCommands, AnUnreachableEngineGivesTheLinksSentence) {
  testhooks::FakeShell shell;
  // A port nothing listens on.
  ASSERT_TRUE(install_queue_commands(shell.router(), link_to("http://127.0.0.1:" + std::to_string(test::free_port()))));
  shell::Reply reply = shell.invoke("pause_generation");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "The internal engine is not running. Restart AI Qor Studio.");
}

}  // namespace
}  // namespace qor::app::studio
