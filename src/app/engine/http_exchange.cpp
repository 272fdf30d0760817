/*
 * Runs a single HTTP request on a pooled libcurl handle and turns what happened into one outcome.
 * create() takes a handle and points its callbacks at the State, the setters fill that State, and
 * perform() builds the request and blocks while libcurl calls back. The callbacks cannot return a
 * sentence through libcurl, so they leave it in the State, and perform() reads it before it looks
 * at libcurl's own code. When the State ends, its handle goes back to the pool with its
 * connections, or is closed if it must not be reused.
 */
#include "app/engine/http_exchange.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "app/engine/listener_owner.hpp"
#include "core/text.hpp"

namespace qor::app::engine::detail {
namespace {

// The first caller runs the initialisation and other threads wait for it. The code is kept, so
// after a failure each later caller gets the same error and no second try is made.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

// Easy handles kept between exchanges, each with the connections it holds open to the engine
// (keep-alive): a poll a second then costs no new connection and no new look at the socket
// tables. A handle serves one exchange at a time; at most a few wait here.
class HandlePool {
 public:
  // Takes the handle returned last, whose connection has had the least time to go stale. Creating
  // a handle needs no shared state, so it happens after the lock is released.
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* curl = idle_.back();
        idle_.pop_back();
        // Options go back to their defaults; the open connections stay.
        curl_easy_reset(curl);
        return curl;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* curl) {
    {
      std::lock_guard lock(mutex_);
      // This caps the idle handles, not the exchanges: with 4 waiting, a fifth one returned is
      // closed, and its connections with it, outside the lock.
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(curl);
        return;
      }
    }
    curl_easy_cleanup(curl);
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

// Never destroyed: exchanges may still end on other threads while the process exits.
HandlePool& handle_pool() {
  static auto* pool = new HandlePool;
  return *pool;
}

// A connection attempt that runs out of time is reported by libcurl as CURLE_OPERATION_TIMEDOUT,
// so it comes out as timed_out and not as not_connected.
TransportFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::timed_out;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportFailure::not_connected;
    default: return TransportFailure::other;
  }
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Splits at the first colon only, so "X: a:b" gives "a:b", and skips lines without one. The view
// returned points into lines, so it is valid only while this ReplyHead lives and is not changed.
std::optional<std::string_view> ReplyHead::header(std::string_view name) const {
  for (const std::string& line : lines) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (ascii_iequals(trim_blanks(std::string_view(line).substr(0, colon)), name)) {
      return trim_blanks(std::string_view(line).substr(colon + 1));
    }
  }
  return std::nullopt;
}

// libcurl holds raw pointers to this object and to its error buffer. It therefore lives behind a
// unique_ptr: moving an HttpExchange moves the pointer and leaves the State at its address.
struct HttpExchange::State {
  CURL* curl = nullptr;
  // Set when this exchange opened a socket: its connection is new, so whose listener it
  // reached is not known yet. A connection the handle kept was judged when it was made.
  bool fresh_connection = false;
  // A handle whose connection was refused is not kept: nothing of it may be reused.
  bool keep_handle = true;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  std::string method = "GET";
  std::string url;
  std::vector<std::string> header_lines;
  // A view, not a copy: libcurl reads these bytes in place while it sends.
  std::optional<std::string_view> body;
  // Negative means no file. When both a file and a body are set, perform() sends the file. The
  // descriptor is borrowed and is not closed here.
  int file = -1;
  std::uint64_t file_length = 0;
  HeadCheck head_check;
  std::optional<std::uint64_t> body_limit;
  std::string body_limit_message;

  // What the callbacks saw.
  ReplyHead head;
  // Set once the final head is complete. on_header uses it to ignore trailers, perform() to tell a
  // failed body from a missing reply.
  bool head_done = false;
  std::optional<std::string> stopped;
  std::optional<std::string> refused;
  std::string reply_body;

  // A handle given back still carries pointers to this State. They are not followed while it
  // idles, and take() resets them before the next exchange.
  ~State() {
    curl_slist_free_all(headers);
    if (!curl) return;
    if (keep_handle) handle_pool().give(curl);
    else curl_easy_cleanup(curl);
  }

  // libcurl calls this once for each header line, and a return value other than n ends the
  // transfer. A status line starts a new head, so whatever an interim reply brought is thrown
  // away: after a 100 head and then a 200 head, only the lines of the second remain.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& s = *static_cast<State*>(self);
    std::size_t n = size * count;
    if (s.head_done) return n;  // trailers after a chunked body
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      s.head = ReplyHead();
      return n;
    }
    line = without_line_end(line);
    if (!line.empty()) {
      s.head.lines.emplace_back(line);
      return n;
    }
    // The blank line has ended a head. The status line itself was not stored, so the code comes
    // from libcurl.
    long code = 0;
    curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;  // an interim reply; the final one follows
    s.head_done = true;
    s.head.status = code;
    curl_off_t length = -1;
    // libcurl gives -1 when the reply declares no length; content_length then stays unset, and the
    // limit in on_body is what bounds the body.
    if (curl_easy_getinfo(s.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      s.head.content_length = static_cast<std::uint64_t>(length);
    }
    if (s.head_check) {
      s.stopped = s.head_check(s.head);
      // n is at least 1 here, so 0 makes libcurl give up before the body. perform() finds the
      // reason in stopped.
      if (s.stopped) return 0;
    }
    // A declared length within the limit is taken at its word, saving the regrowth copies.
    if (s.head.content_length && s.body_limit && *s.head.content_length <= *s.body_limit) {
      s.reply_body.reserve(static_cast<std::size_t>(*s.head.content_length));
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& s = *static_cast<State*>(self);
    std::size_t n = size * count;
    s.head_done = true;
    // Checked before appending, so the buffer never passes the limit, even for a chunked body with
    // no declared length. With a limit of 10 and 8 bytes held, a piece of 2 still fits, while a
    // piece of 3 ends the exchange.
    if (s.body_limit && s.reply_body.size() + n > *s.body_limit) {
      s.stopped = s.body_limit_message;
      return 0;
    }
    s.reply_body.append(data, n);
    return n;
  }

  static size_t on_read(char* buffer, size_t size, size_t count, void* self) {
    auto& s = *static_cast<State*>(self);
    while (true) {
      // Reads from the descriptor's current offset. A short read is fine because libcurl asks
      // again, 0 tells it the file has ended, and a read interrupted by a signal is repeated.
      ssize_t n = ::read(s.file, buffer, size * count);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
  }

  // Runs for every socket the handle opens, before it connects.
  static int on_socket(void* self, curl_socket_t, curlsocktype) {
    static_cast<State*>(self)->fresh_connection = true;
    return CURL_SOCKOPT_OK;
  }

  // Runs once the connection stands, new or kept, before the first byte of the request is sent.
  static int on_connected(void* self, char* primary_ip, char*, int primary_port, int) {
    auto& s = *static_cast<State*>(self);
    // The flag is raised by on_socket only, so a connection kept from an earlier exchange passes
    // without another look at the socket tables.
    if (!s.fresh_connection) return CURL_PREREQFUNC_OK;
    s.fresh_connection = false;
    auto port = static_cast<std::uint16_t>(primary_port);
    // The address may be null, and a string cannot be built from a null pointer. Ownership is
    // judged against the effective user of this process.
    Status owned = check_listener_owner(primary_ip ? primary_ip : "", port, ::geteuid());
    if (owned) return CURL_PREREQFUNC_OK;
    s.refused = owned.error().message;
    // Back in the pool, this connection would look like a kept one to the next exchange and would
    // skip the ownership check.
    s.keep_handle = false;
    return CURL_PREREQFUNC_ABORT;
  }
};

HttpExchange::HttpExchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete State to delete it.
HttpExchange::HttpExchange(HttpExchange&&) noexcept = default;
HttpExchange& HttpExchange::operator=(HttpExchange&&) noexcept = default;
HttpExchange::~HttpExchange() = default;

Result<HttpExchange> HttpExchange::create(std::chrono::milliseconds total, std::chrono::milliseconds connect) {
  if (CURLcode code = global_init(); code != CURLE_OK) return fail(curl_easy_strerror(code));
  auto state = std::make_unique<State>();
  state->curl = handle_pool().take();
  if (!state->curl) return fail("the HTTP client could not be created");
  CURL* c = state->curl;
  CURLcode code = CURLE_OK;
  // The first failure sticks and the remaining options are skipped, so one check at the end is
  // enough. libcurl reads the value as a variadic argument, so its type must be exactly what the
  // option expects: hence the long literals and casts.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_ERRORBUFFER, state->error);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, "");  // the credential never goes through a proxy from the environment
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  set(CURLOPT_HEADERFUNCTION, &State::on_header);
  set(CURLOPT_HEADERDATA, state.get());
  set(CURLOPT_WRITEFUNCTION, &State::on_body);
  set(CURLOPT_WRITEDATA, state.get());
  set(CURLOPT_SOCKOPTFUNCTION, &State::on_socket);
  set(CURLOPT_SOCKOPTDATA, state.get());
  set(CURLOPT_PREREQFUNCTION, &State::on_connected);
  set(CURLOPT_PREREQDATA, state.get());
  if (code != CURLE_OK) {
    state->keep_handle = false;
    return fail(curl_easy_strerror(code));
  }
  return HttpExchange(std::move(state));
}

void HttpExchange::set_target(std::string_view method, std::string url) {
  state_->method = std::string(method);
  state_->url = std::move(url);
}

void HttpExchange::add_header(std::string line) { state_->header_lines.push_back(std::move(line)); }

void HttpExchange::set_body(std::string_view body) { state_->body = body; }

void HttpExchange::set_file_body(int fd, std::uint64_t length) {
  state_->file = fd;
  state_->file_length = length;
}

void HttpExchange::set_head_check(HeadCheck check) { state_->head_check = std::move(check); }

void HttpExchange::set_body_limit(std::uint64_t limit, std::string message) {
  state_->body_limit = limit;
  state_->body_limit_message = std::move(message);
}

// Meant for one call per exchange: the reply body and messages are moved out, and the header list
// and callback results are not cleared for another run.
ExchangeResult HttpExchange::perform() {
  State& s = *state_;
  CURL* c = s.curl;
  ExchangeResult result;
  CURLcode code = curl_easy_setopt(c, CURLOPT_URL, s.url.c_str());
  bool has_body = s.body || s.file >= 0;
  std::vector<std::string> lines = s.header_lines;
  if (code == CURLE_OK) {
    if (s.file >= 0) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &State::on_read);
      curl_easy_setopt(c, CURLOPT_READDATA, &s);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.file_length));
    } else if (s.body || s.method == "POST") {
      std::string_view body = s.body.value_or(std::string_view());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // An empty view may hold a null pointer, and a null CURLOPT_POSTFIELDS would make libcurl
      // ask the read callback for the body.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    }
    // The body options above turn the request into a POST, so any other method has to be put back
    // by name.
    if (s.method != "POST" && has_body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, s.method.c_str());
    if (s.method == "GET" && !has_body) curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (s.body || s.file >= 0 || s.method == "POST") {
      // Bodies go at once, and a body-less POST carries no content type of the client's own.
      lines.emplace_back("Expect:");
      if (!has_body) lines.emplace_back("Content-Type:");
    }
    for (const std::string& line : lines) {
      // A failed append returns null and leaves the old list intact. Assigning it straight to
      // s.headers would lose that list, which the destructor has to free.
      curl_slist* grown = curl_slist_append(s.headers, line.c_str());
      if (!grown) {
        code = CURLE_OUT_OF_MEMORY;
        break;
      }
      s.headers = grown;
    }
    if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.headers);
  }
  if (code == CURLE_OK) code = curl_easy_perform(c);

  // The order matters: a callback that ends the exchange also makes curl_easy_perform fail, so its
  // sentence must be looked for before the code is. Otherwise a refusal would read as a plain
  // transport error.
  if (s.refused) {
    result.outcome = Outcome::refused;
    result.message = std::move(*s.refused);
  } else if (s.stopped) {
    result.outcome = Outcome::stopped;
    result.message = std::move(*s.stopped);
  } else if (code != CURLE_OK) {
    // The buffer stays empty when the failure came before the transfer, such as a header list that
    // ran out of memory; the general text for the code is used then.
    std::string description = s.error[0] ? std::string(s.error) : std::string(curl_easy_strerror(code));
    result.outcome = s.head_done ? Outcome::body_failed : Outcome::no_reply;
    if (s.head_done) result.status = s.head.status;
    result.message = std::move(description);
    result.transport = classify(code);
  } else {
    result.outcome = Outcome::replied;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(s.reply_body);
  }
  return result;
}

// Replaces the base's path and drops its query and fragment, so only the host part of the base
// counts. A base ending in "/old?a=1#b", with path "/new" and the pair "k", "v w", ends in
// "/new?k=v+w".
Result<std::string> engine_url(std::string_view base, std::string_view path,
                               std::optional<std::pair<std::string_view, std::string_view>> query) {
  if (path.empty()) return fail("unknown engine route");
  if (CURLcode code = global_init(); code != CURLE_OK) return fail(curl_easy_strerror(code));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(url.get(), CURLUPART_PATH, std::string(path).c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  if (code == CURLUE_OK) code = curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* text = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  // The text belongs to libcurl and must go back through curl_free, so it is copied first.
  std::string out(text);
  curl_free(text);
  // The pair is appended here: the URL parser would rewrite its escapes in lowercase.
  if (query) out += "?" + form_urlencode(query->first) + "=" + form_urlencode(query->second);
  return out;
}

bool is_header_text(std::string_view value) {
  for (char c : value) {
    // Bytes above 0x7F are rejected whether char is signed or not: they are either negative, and
    // so below 0x20, or above 0x7E. An empty value passes.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the cast, a byte above 0x7F could be negative and c >> 4 would index before kHex.
    // For example, "/" is 0x2F and gives "%2F", from the digits at 2 and 15.
    auto c = static_cast<unsigned char>(ch);
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace qor::app::engine::detail
