/*
 * Sends JSON requests to the engine and decodes the replies. Both calls prepare an exchange with a
 * URL, a time-out, the credential and a new request id, then hand the outcome of perform to
 * json_reply. A failure in any of these preparations returns before perform, so nothing is sent.
 */
#include "app/engine/request_link.hpp"

#include "app/engine/engine_error.hpp"
#include "app/engine/http_exchange.hpp"
#include "app/engine/json_reply.hpp"
#include "app/engine/session_credential.hpp"
#include "core/json_writer.hpp"

namespace qor::app::engine {
using detail::HttpExchange;
using detail::kPrepareConnection;

EngineLink::EngineLink(EngineLinkOptions options) : options_(std::move(options)) {}

std::chrono::milliseconds EngineLink::timeout(std::chrono::milliseconds normal) const {
  // An override wins whether it is shorter or longer: 50 ms replaces the 120 s of the generate
  // route.
  return options_.timeout_override.value_or(normal);
}

Result<std::string> EngineLink::credential() const {
  // Calling an empty std::function would throw, so a link without a credential source fails with a
  // sentence instead.
  if (!options_.credential) return fail(std::string(kNoSessionCredential));
  return options_.credential();
}

Result<json::Value> EngineLink::request(const EngineRequest& request) const {
  auto limit = timeout(engine_request_timeout(request.endpoint));
  // No connect time-out of its own: the whole exchange has the route's time-out.
  auto exchange = HttpExchange::create(limit, limit);
  if (!exchange) return fail(kPrepareConnection + exchange.error().message);
  auto url = detail::engine_url(options_.base_address, engine_route_path(request.endpoint));
  if (!url) return fail(kPrepareConnection + url.error().message);
  exchange->set_target(request.method == HttpMethod::post ? "POST" : "GET", std::move(url).value());

  // Fetched anew for each call rather than kept in the link; its error text is passed on without
  // the kPrepareConnection prefix.
  QOR_TRY(std::string credential, this->credential());
  auto request_id = new_request_id();
  if (!request_id) return fail(kPrepareConnection + request_id.error().message);
  exchange->add_header("X-Qor-Session: " + credential);
  exchange->add_header("X-Qor-Request-ID: " + *request_id);
  // Declared outside the if so that the bytes are still alive during perform, even if the exchange
  // only refers to them.
  std::string body;
  if (request.body) {
    body = json::to_compact(*request.body, json::KeyOrder::sorted);
    exchange->add_header("Content-Type: application/json");
    exchange->set_body(body);
  }
  if (request.confirm_header) exchange->add_header(*request.confirm_header + ": confirm");
  return detail::json_reply(exchange->perform());
}

Result<json::Value> EngineLink::get_json(EngineEndpoint endpoint, std::string_view key, std::string_view value) const {
  auto url = detail::engine_url(options_.base_address, engine_route_path(endpoint), std::pair{key, value});
  if (!url) return fail(kPrepareConnection + url.error().message);
  // The route's own time-out is not consulted: assistant_loop_state gets 8 s here but 30 s through
  // request.
  auto limit = timeout(kEngineGetJsonTimeout);
  auto exchange = HttpExchange::create(limit, limit);
  if (!exchange) return fail(kPrepareConnection + exchange.error().message);
  exchange->set_target("GET", std::move(url).value());
  QOR_TRY(std::string credential, this->credential());
  auto request_id = new_request_id();
  if (!request_id) return fail(kPrepareConnection + request_id.error().message);
  exchange->add_header("X-Qor-Session: " + credential);
  exchange->add_header("X-Qor-Request-ID: " + *request_id);
  return detail::json_reply(exchange->perform());
}

}  // namespace qor::app::engine
