/*
 * Stops the engine by asking it over HTTP and then watching its port. The cancel and shutdown
 * calls differ only in the StopRequest they hand to post_stop_request, which sends the credential
 * and turns each failure into a sentence. stop_engine_at_exit runs the sequence: cancel, shutdown,
 * and the wait only if the shutdown was accepted.
 */
#include "app/engine/engine_stop.hpp"

#include <string>
#include <thread>

#include "app/engine/engine_error.hpp"
#include "app/engine/http_exchange.hpp"
#include "core/json_reader.hpp"

namespace qor::app::engine {
namespace {

// One request's path, time limit and failure texts. The pointers own nothing; the callers below
// pass string literals, which outlive the call.
struct StopRequest {
  const char* path;
  std::chrono::milliseconds timeout;
  const char* prepare_failure;  // followed by the client's words
  const char* send_failure;     // followed by the client's words
  const char* refusal;          // the `error` of a reply that is not JSON
};

Status post_stop_request(const EngineContact& contact, const StopRequest& request) {
  QOR_TRY(std::string token, contact.session());
  auto exchange = detail::HttpExchange::create(request.timeout, kProbeConnectTimeout);
  if (!exchange) return fail(request.prepare_failure + exchange.error().message);
  exchange->set_target("POST", contact.base_address() + request.path);
  exchange->add_header("X-Qor-Session: " + token);
  exchange->add_header("Content-Type: application/json");
  // Static storage keeps these bytes valid throughout the exchange, whether or not set_body copies
  // them.
  static constexpr std::string_view kEmptyObject = "{}";
  exchange->set_body(kEmptyObject);
  detail::ExchangeResult result = exchange->perform();
  switch (result.outcome) {
    case detail::Outcome::replied: break;
    case detail::Outcome::body_failed: break;  // the status decides; an unread body is no JSON
    // No usable reply came, so there is no status to judge; this includes a listener that was
    // refused.
    default: return fail(request.send_failure + result.message);
  }
  // Success rests on the status alone, so the body of a 2xx reply isn't parsed.
  if (result.status >= 200 && result.status <= 299) return {};
  auto body = json::parse(result.body, {.duplicates = json::DuplicateKeys::keep_last});
  if (!body) {
    json::Object fallback;
    // The fixed refusal text is wrapped as an `error` member so that it takes the same route
    // through engine_error_message as a real JSON reply.
    fallback.push_back("error", json::Value(request.refusal));
    return fail(engine_error_message(json::Value(std::move(fallback))));
  }
  return fail(engine_error_message(*body));
}

}  // namespace

Status cancel_engine_analysis(const EngineContact& contact) {
  return post_stop_request(contact, {"/api/analyze-cancel", kAnalysisCancelTimeout,
                                     "Could not prepare the analysis shutdown: ",
                                     "Could not stop the active Style Studio analysis: ",
                                     "The analysis refused to stop."});
}

Status request_engine_shutdown(const EngineContact& contact) {
  return post_stop_request(contact, {"/api/shutdown", kShutdownTimeout, "Could not prepare the engine restart: ",
                                     "Could not request the idle engine restart: ", "The engine refused to stop."});
}

Status wait_for_engine_exit(const EngineContact& contact, std::chrono::milliseconds wait) {
  // The steady clock keeps the limit right when the system time is changed. A wait of zero fails
  // without looking at the port.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The closed port stands for the engine's end; the process itself isn't looked at.
    if (!engine_port_accepts(contact.port)) return {};
    std::this_thread::sleep_for(kEngineExitStep);
  }
  return fail("The idle engine did not stop in time. Restart the app before generating.");
}

void stop_engine_at_exit(const EngineContact& contact) {
  (void)cancel_engine_analysis(contact);
  // Asked even when the cancel failed, as there may have been no analysis to stop. Waiting after a
  // refused shutdown would only delay the exit. The limits add up to about 11.2 s: 2 for the
  // cancel, 1.2 for the shutdown and 8 for the wait.
  if (request_engine_shutdown(contact)) (void)wait_for_engine_exit(contact);
}

}  // namespace qor::app::engine
