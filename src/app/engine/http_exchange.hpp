#pragma once
// One HTTP exchange with the local engine over libcurl, blocking the calling thread until the
// reply is read or the time-out passes. Exchanges reuse a few kept handles and their open
// connections (keep-alive), one exchange per handle at a time. Never through a proxy, never
// redirected, and the credential-bearing request goes on a new connection only after the
// listener on the port has been found to belong to this user (once per connection).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/engine_error.hpp"
#include "core/result.hpp"

namespace qor::app::engine::detail {

// The status line and headers of the final reply, before its body is read.
struct ReplyHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::vector<std::string> lines;  // "Name: value", line end removed

  // The value of the first header with that name (any case), blanks around it removed.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class Outcome {
  replied,      // a whole reply: status and body
  stopped,      // the head check or the body limit ended the exchange: message
  refused,      // the listener is not this user's; nothing was sent: message
  no_reply,     // no reply head: transport
  body_failed,  // the head came but the body could not be read: status, message (the client's words)
};

struct ExchangeResult {
  Outcome outcome = Outcome::no_reply;
  std::string message;
  TransportFailure transport = TransportFailure::other;
  long status = 0;
  std::string body;
};

// Returns a sentence to stop the exchange before the body is read, or nothing to go on.
using HeadCheck = std::function<std::optional<std::string>(const ReplyHead&)>;

class HttpExchange {
 public:
  // connect: the time-out of the connection alone, within total. Fails with the client's words.
  static Result<HttpExchange> create(std::chrono::milliseconds total, std::chrono::milliseconds connect);
  HttpExchange(HttpExchange&&) noexcept;
  HttpExchange& operator=(HttpExchange&&) noexcept;
  ~HttpExchange();

  // method: "GET" or "POST".
  void set_target(std::string_view method, std::string url);
  // "Name: value"; sent in the order added.
  void add_header(std::string line);
  // The body, sent as is; the bytes must outlive perform().
  void set_body(std::string_view body);
  // A body streamed from an open file, declared as `length` bytes.
  void set_file_body(int fd, std::uint64_t length);
  void set_head_check(HeadCheck check);
  // A body longer than limit ends the exchange with message.
  void set_body_limit(std::uint64_t limit, std::string message);

  ExchangeResult perform();

 private:
  struct State;
  explicit HttpExchange(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The engine's URL: the base address with its path set to path (a route's path, never empty) and,
// when given, one query pair in application/x-www-form-urlencoded form. Fails with the URL
// parser's words.
Result<std::string> engine_url(std::string_view base, std::string_view path,
                               std::optional<std::pair<std::string_view, std::string_view>> query = std::nullopt);

// A header value is taken as text only when every byte is a tab or printable ASCII.
bool is_header_text(std::string_view value);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, blank as "+", every other
// byte as "%XX" (uppercase).
std::string form_urlencode(std::string_view text);

}  // namespace qor::app::engine::detail
