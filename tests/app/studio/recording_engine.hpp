#pragma once
// A forged engine for the studio's forwarding commands: it records every request, answers a route
// with the reply a test set for it, and every other one with {"route": <path>}. And a check of
// one recorded request: method, target, exact body bytes and the confirm header it carries.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/request_link.hpp"
#include "app/engine/test_servers.hpp"

namespace qor::app::studio::recording_test {

// A link to base with a fixed credential.
inline std::shared_ptr<const engine::EngineLink> link_to(std::string base) {
  return std::make_shared<engine::EngineLink>(engine::EngineLinkOptions{
      .base_address = std::move(base), .credential = [] { return Result<std::string>(std::string(64, 'c')); }});
}

class RecordingEngine {
 public:
  RecordingEngine() {
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto canned = replies_.find(req.path);
      if (canned == replies_.end()) {
        res.set_content(R"({"route":")" + req.path + R"("})", "application/json");
        return;
      }
      res.status = canned->second.first;
      res.set_content(canned->second.second, "application/json");
    };
    engine_.server().Get(".*", answer);
    engine_.server().Post(".*", answer);
  }

  // From now on `path` answers with this status and JSON text.
  void answer(const std::string& path, int status, std::string json) {
    std::lock_guard lock(mutex_);
    replies_[path] = {status, std::move(json)};
  }

  // The requests seen since the last call.
  std::vector<engine::forge::SeenRequest> take() {
    std::vector<engine::forge::SeenRequest> all = engine_.seen();
    std::vector<engine::forge::SeenRequest> fresh(all.begin() + static_cast<std::ptrdiff_t>(taken_), all.end());
    taken_ = all.size();
    return fresh;
  }

  std::shared_ptr<const engine::EngineLink> link() const { return link_to(engine_.base()); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::size_t taken_ = 0;
  // Last, so that it stops serving before the replies its handler reads are gone.
  engine::forge::ForgedEngine engine_;
};

// What one request must have been.
struct Sent {
  std::string method;
  std::string target;
  std::optional<std::string> body;  // none: no body at all
  std::string confirm = {};         // the confirm header that carries "confirm", if any
};

inline void expect_request(const engine::forge::SeenRequest& seen, const Sent& want) {
  EXPECT_EQ(seen.method, want.method);
  EXPECT_EQ(seen.target, want.target);
  if (want.body) {
    EXPECT_EQ(seen.body, *want.body);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
  } else {
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(seen.header("Content-Type"), "");
  }
  for (const char* header : {"X-Qor-Image-Delete", "X-Qor-Video-Delete", "X-Qor-Storage-Change", "X-Qor-Upload-Discard"}) {
    EXPECT_EQ(seen.header(header), want.confirm == header ? "confirm" : "") << header;
  }
}

}  // namespace qor::app::studio::recording_test
