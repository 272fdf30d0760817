#pragma once
// One-shot answers: a command's reply to the page's pending call, and a private-scheme reply to
// the web view. Either may be answered later and from any thread; the shell's sink takes care of
// reaching its event loop. An answer given twice is dropped; a responder dropped without an
// answer answers with a fixed failure so that no caller waits forever.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qor::app::shell {

// What the page receives: on success the result as JSON text, on failure the error sentence.
struct Reply {
  bool ok = false;
  std::string payload;
};

class Responder {
 public:
  using Sink = std::function<void(Reply)>;

  Responder() = default;
  explicit Responder(Sink sink);
  ~Responder();
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(std::string json_text);
  void reject(std::string message);
  bool answered() const { return !sink_; }

 private:
  void send(Reply reply);
  Sink sink_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct MediaRequest {
  std::string uri;
  std::string method = "GET";
  Headers headers;
};

struct MediaResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

class MediaResponder {
 public:
  using Sink = std::function<void(MediaResponse)>;

  MediaResponder() = default;
  explicit MediaResponder(Sink sink);
  ~MediaResponder();
  MediaResponder(MediaResponder&&) noexcept;
  MediaResponder& operator=(MediaResponder&&) noexcept;
  MediaResponder(const MediaResponder&) = delete;
  MediaResponder& operator=(const MediaResponder&) = delete;

  void respond(MediaResponse response);
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

}  // namespace qor::app::shell
