/*
 * Turns a scheme request into a reply for the web view: the token is cut from the URI, exchanged
 * for a video name in the grant store, and the name is fetched from the engine with the caller's
 * byte range. The engine's reply is judged twice, first by its head while the exchange runs, then
 * by its status, range and received size once the body is in. Every failure along the way becomes
 * a plain-text reply with a status, so callers have no separate error path.
 */
#include "app/engine/video_service.hpp"

#include <algorithm>

#include "app/engine/http_exchange.hpp"
#include "app/engine/saved_media.hpp"
#include "core/text.hpp"

namespace qor::app::engine {
namespace {

constexpr const char* kNoStore = "no-store, max-age=0";
constexpr const char* kNoSniff = "nosniff";

// The first header with the name wins, in any ASCII letter case. The result is a view into
// headers, so the request must outlive it.
std::optional<std::string_view> request_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// A header of the engine's reply, kept only when it is printable text.
std::optional<std::string> printable_header(const detail::ReplyHead& head, std::string_view name) {
  auto value = head.header(name);
  if (!value || !detail::is_header_text(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace

VideoReply media_error_response(int status, std::string_view message) {
  return VideoReply{status,
                    {{"Content-Type", "text/plain; charset=utf-8"},
                     {"Cache-Control", kNoStore},
                     {"X-Content-Type-Options", kNoSniff}},
                    std::string(message)};
}

std::string_view video_request_token(std::string_view uri) {
  std::string_view rest = uri;
  if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    std::size_t path = rest.find_first_of("/?#");
    // With no "/", "?" or "#" after the host there is no path, so all of it goes and the token
    // comes out empty, which the caller answers with 400.
    rest.remove_prefix(path == std::string_view::npos ? rest.size() : path);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest;
}

// The shape is checked before the store is asked, so a malformed token gets 400 without taking the
// lock. An expired grant answers 410 once; that lookup removes it, so the same token answers 404
// from then on.
VideoReply serve_video_request(const VideoRequest& request, VideoGrantStore& store, const EngineLink& link) {
  std::string_view token = video_request_token(request.uri);
  if (!is_video_grant_token(token)) return media_error_response(400, "Invalid private video grant.");
  std::string name;
  switch (store.find_video_grant(token, name)) {
    case GrantLookup::unavailable: return media_error_response(500, "Private video grant store is unavailable.");
    case GrantLookup::revoked: return media_error_response(404, "Private video grant was revoked.");
    case GrantLookup::expired: return media_error_response(410, "Private video grant expired.");
    case GrantLookup::found: break;
  }
  return link.fetch_video(name, request_header(request.headers, "Range"));
}

VideoReply EngineLink::fetch_video(std::string_view name, std::optional<std::string_view> range) const {
  auto url = detail::engine_url(options_.base_address, engine_route_path(EngineEndpoint::video), std::pair{"name", name});
  if (!url) return media_error_response(500, kVideoConnectionUnavailable);
  auto limit = timeout(kEngineVideoTimeout);
  auto exchange = detail::HttpExchange::create(limit, limit);
  if (!exchange) return media_error_response(500, kVideoConnectionUnavailable);
  exchange->set_target("GET", std::move(url).value());
  // The this-> is needed: inside its own initializer the plain name would mean the new variable,
  // not the method.
  auto credential = this->credential();
  if (!credential) return media_error_response(500, credential.error().message);
  exchange->add_header("X-Qor-Session: " + *credential);
  // A range that is not header text is left out, and the request goes on as one without a range.
  if (range && detail::is_header_text(*range)) exchange->add_header("Range: " + std::string(*range));
  exchange->add_header("Accept:");  // the session and the range are all the engine is sent

  // The status, the type and the declared length are judged from the head, so a refused body is
  // never transferred.
  int refused_status = 0;
  // The head check fills these by reference while perform runs, so they have to be declared
  // outside it and stay alive until the exchange is done.
  std::optional<std::string> content_range;
  std::optional<std::string> accept_ranges;
  exchange->set_head_check([&](const detail::ReplyHead& head) -> std::optional<std::string> {
    // 416 is let through so that the web view learns its range cannot be met; it also skips the
    // type check below, since such a reply carries no video.
    if (head.status != 200 && head.status != 206 && head.status != 416) {
      refused_status = 502;
      return std::string(kVideoUnavailable);
    }
    // The match is on the whole value, so a missing type or one with parameters after "video/mp4"
    // is refused.
    if (head.status != 416 && head.header("Content-Type") != std::optional<std::string_view>("video/mp4")) {
      refused_status = 502;
      return std::string(kVideoTypeInvalid);
    }
    // A reply that declares no length passes here and is held by the body limit set below.
    if (head.content_length && *head.content_length > kMaxVideoReplyBytes) {
      refused_status = 413;
      return std::string(kVideoRangeOversized);
    }
    content_range = printable_header(head, "Content-Range");
    accept_ranges = printable_header(head, "Accept-Ranges");
    return std::nullopt;
  });
  exchange->set_body_limit(kMaxVideoReplyBytes, std::string(kVideoRangeOversized));

  detail::ExchangeResult result = exchange->perform();
  switch (result.outcome) {
    // Another user's listener on the port: nothing was sent to it.
    case detail::Outcome::refused: return media_error_response(502, result.message);
    // refused_status is still 0 when the head check was not what stopped the exchange; 413 is the
    // answer then.
    case detail::Outcome::stopped: return media_error_response(refused_status ? refused_status : 413, result.message);
    case detail::Outcome::no_reply: return media_error_response(502, kVideoEngineSilent);
    case detail::Outcome::body_failed: return media_error_response(413, kVideoRangeOversized);
    case detail::Outcome::replied: break;
  }
  const auto status = static_cast<int>(result.status);
  // The range is compared with the number of bytes really received, not with the length the engine
  // declared.
  Status checked = parse_video_range_response(status, content_range, result.body.size());
  if (!checked) return media_error_response(502, checked.error().message);

  VideoReply reply;
  reply.status = status;
  // These headers are built afresh; of the engine's own headers only Accept-Ranges and
  // Content-Range are carried over, both already limited to printable text. Content-Length is the
  // size of the body in hand.
  reply.headers = {{"Content-Type", status == 416 ? "text/plain" : "video/mp4"},
                   {"Content-Length", std::to_string(result.body.size())},
                   {"Cache-Control", kNoStore},
                   {"Accept-Ranges", accept_ranges.value_or("bytes")},
                   {"Access-Control-Allow-Origin", "*"},
                   {"X-Content-Type-Options", kNoSniff}};
  if (content_range) reply.headers.emplace_back("Content-Range", *content_range);
  reply.body = std::move(result.body);
  return reply;
}

}  // namespace qor::app::engine
