/*
 * Turns a failed engine exchange into one sentence for the user, built from the reply's body or,
 * without a reply, from the kind of transport failure.
 */
#include "app/engine/engine_error.hpp"

#include "core/random.hpp"
#include "core/text.hpp"

namespace qor::app::engine {
namespace {

// Keeps other text from the body out of the sentence; upper-case digits pass too, although
// new_request_id makes lower-case ones.
bool is_request_id(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::string engine_error_message(const json::Value& body) {
  std::string message = "AI Qor Studio rejected the request";
  const json::Value* error = body.find("error");
  if (error && error->is_string() && !is_blank(*error->if_string())) message = *error->if_string();
  const json::Value* request_id = body.find("requestId");
  if (request_id && request_id->is_string() && is_request_id(*request_id->if_string())) {
    message += " (Request " + *request_id->if_string() + ")";
  }
  return message;
}

std::string describe_engine_transport_error(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::timed_out: return kEngineTimedOut;
    case TransportFailure::not_connected: return kEngineNotRunning;
    // Leaves the switch for the general sentence below, which also serves values outside the
    // enumerators.
    case TransportFailure::other: break;
  }
  return kEngineUnreachable;
}

Result<std::string> new_request_id() { return random_hex_token(16); }

}  // namespace qor::app::engine
