/*
 * Fetches one image from the engine and returns it as a base64 data URL. The request carries the
 * session credential and a new request id. A head check judges status, declared size and type
 * before the body arrives, and leaves the accepted type for the URL's prefix. A failure at any
 * stage comes back as a sentence.
 */
#include "app/engine/engine_error.hpp"
#include "app/engine/http_exchange.hpp"
#include "app/engine/request_link.hpp"
#include "app/engine/saved_media.hpp"
#include "core/base64.hpp"

namespace qor::app::engine {
namespace {

constexpr const char* kPrepareImage = "Could not prepare the local image connection: ";
constexpr const char* kImageGone = "The requested image is no longer available";
constexpr const char* kImageTooLarge = "The requested image exceeds the 64 MB desktop preview limit";

}  // namespace

Result<std::string> EngineLink::fetch_image(EngineEndpoint endpoint, std::string_view key,
                                            std::string_view value) const {
  auto url = detail::engine_url(options_.base_address, engine_route_path(endpoint), std::pair{key, value});
  if (!url) return fail(kPrepareImage + url.error().message);
  // The same limit serves the whole exchange and the connection, so connecting has no shorter
  // time-out of its own.
  auto limit = timeout(kEngineImageTimeout);
  auto exchange = detail::HttpExchange::create(limit, limit);
  if (!exchange) return fail(kPrepareImage + exchange.error().message);
  exchange->set_target("GET", std::move(url).value());
  QOR_TRY(std::string credential, this->credential());
  auto request_id = new_request_id();
  if (!request_id) return fail(kPrepareImage + request_id.error().message);
  exchange->add_header("X-Qor-Session: " + credential);
  exchange->add_header("X-Qor-Request-ID: " + *request_id);

  // Everything about the reply is judged from its head, so a refused body is never transferred.
  std::string type;
  // type is captured by reference and filled while perform() runs, so it must be declared before
  // the exchange is run and outlive that call.
  exchange->set_head_check([&type](const detail::ReplyHead& head) -> std::optional<std::string> {
    if (head.status < 200 || head.status > 299) return kImageGone;
    if (head.content_length && *head.content_length > kMaxEngineImageBytes) return kImageTooLarge;
    auto content_type = head.header("Content-Type");
    // A value with other bytes is handled as if the header were absent, and
    // check_engine_image_type decides what that means.
    if (content_type && !detail::is_header_text(*content_type)) content_type.reset();
    auto checked = check_engine_image_type(content_type);
    if (!checked) return std::move(checked).error().message;
    type = std::move(checked).value();
    return std::nullopt;
  });
  // The head check can only judge a declared length; this stops a reply that declares none.
  exchange->set_body_limit(kMaxEngineImageBytes, kImageTooLarge);

  detail::ExchangeResult result = exchange->perform();
  switch (result.outcome) {
    case detail::Outcome::refused:
    case detail::Outcome::stopped: return fail(std::move(result.message));
    case detail::Outcome::no_reply: return fail(describe_engine_transport_error(result.transport));
    case detail::Outcome::body_failed: return fail("Could not read the local image: " + result.message);
    case detail::Outcome::replied: break;
  }
  std::string data_url = "data:" + type + ";base64,";
  data_url.reserve(data_url.size() + base64_encoded_size(result.body.size()));
  data_url += base64_encode(as_bytes(result.body));
  return data_url;
}

}  // namespace qor::app::engine
