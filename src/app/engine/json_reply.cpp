/*
 * Turns a finished exchange into a JSON value or an error sentence: transport outcomes are settled
 * first, then the body is parsed, and the status is looked at last.
 */
#include "app/engine/json_reply.hpp"

#include "app/engine/engine_error.hpp"
#include "core/json_reader.hpp"

namespace qor::app::engine::detail {
namespace {

constexpr const char* kInvalidResponse = "AI Qor Studio returned an invalid response: ";

}  // namespace

Result<json::Value> json_reply(ExchangeResult&& result) {
  switch (result.outcome) {
    case Outcome::refused:
    case Outcome::stopped: return fail(std::move(result.message));
    case Outcome::no_reply: return fail(describe_engine_transport_error(result.transport));
    case Outcome::body_failed: return fail(kInvalidResponse + result.message);
    case Outcome::replied: break;
  }
  // A repeated member keeps its last value, as a generic JSON map would.
  auto value = json::parse(result.body, {.duplicates = json::DuplicateKeys::keep_last});
  if (!value) return fail(kInvalidResponse + value.error().message);
  // Parsing has already succeeded here, so a 500 with an HTML body was reported above as an
  // invalid response, not as an engine error.
  if (result.status >= 200 && result.status <= 299) return std::move(value).value();
  return fail(engine_error_message(*value));
}

}  // namespace qor::app::engine::detail
