#pragma once
// A forged engine for the saved-media commands: every route answers, the image routes with a
// small PNG, the others with {"route": <path>}; it records every request it saw. And tables of
// calls with the one request each must send, or the sentence that refuses it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/request_link.hpp"
#include "app/studio/recording_engine.hpp"
#include "app/engine/test_servers.hpp"
#include "core/json_writer.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::studio::media_test {

// Only its first bytes look like a PNG; the link reads the declared type, never the image.
inline const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "forged image";
inline const std::string kPngDataUrl = "data:image/png;base64,iVBORw0KGgpmb3JnZWQgaW1hZ2U=";

class MediaEngine {
 public:
  MediaEngine() {
    auto answer = [](const httplib::Request& req, httplib::Response& res) {
      for (const char* image : {"/api/recent-image", "/api/image", "/api/uploaded-image", "/api/style-image"}) {
        if (req.path == image) {
          res.set_content(kPng, "image/png");
          return;
        }
      }
      res.set_content(R"({"route":")" + req.path + R"("})", "application/json");
    };
    engine_.server().Get(".*", answer);
    engine_.server().Post(".*", answer);
  }

  std::vector<engine::forge::SeenRequest> seen() { return engine_.seen(); }
  std::string base() const { return engine_.base(); }

  std::shared_ptr<const engine::EngineLink> link() const { return recording_test::link_to(engine_.base()); }

 private:
  engine::forge::ForgedEngine engine_;
};

// One call and the one request it must send.
struct SentRow {
  std::string command;
  std::string args;
  std::string method;
  std::string target;                  // path and query as sent
  std::optional<std::string> body;     // none: no body at all
  std::string confirm = {};            // the confirm header that must carry "confirm", if any
  bool image = false;                  // the reply is the forged image as a data URL text
};

// One call that a check refuses, with its sentence.
struct RefusedRow {
  std::string command;
  std::string args;
  std::string message;
};

// Each call sends exactly its request and answers with the engine's reply, unchanged.
inline void expect_sent(testhooks::FakeShell& shell, MediaEngine& engine, const std::vector<SentRow>& rows) {
  std::size_t before = engine.seen().size();
  for (const SentRow& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args);
    shell::Reply reply = shell.invoke(row.command, row.args);
    auto seen = engine.seen();
    ASSERT_EQ(seen.size(), before + 1);
    before = seen.size();
    recording_test::expect_request(seen.back(), {row.method, row.target, row.body, row.confirm});
    ASSERT_TRUE(reply.ok) << reply.payload;
    std::string path = row.target.substr(0, row.target.find('?'));
    EXPECT_EQ(reply.payload, row.image ? json::to_compact(json::Value(kPngDataUrl)) : R"({"route":")" + path + R"("})");
  }
}

// Each call is refused with its sentence and sends nothing.
inline void expect_refused(testhooks::FakeShell& shell, MediaEngine& engine, const std::vector<RefusedRow>& rows) {
  for (const RefusedRow& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args);
    shell::Reply reply = shell.invoke(row.command, row.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, row.message);
  }
  EXPECT_TRUE(engine.seen().empty());
}

}  // namespace qor::app::studio::media_test
