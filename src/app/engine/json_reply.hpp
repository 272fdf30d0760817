#pragma once
// How a JSON exchange's outcome becomes the caller's value or sentence, shared by the requests and
// the uploads.
#include "app/engine/http_exchange.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::engine::detail {

inline constexpr const char* kPrepareConnection = "Could not prepare the local app connection: ";

// A 2xx reply's parsed body, the engine's error sentence for another status, or the sentence of
// the failure; a body that cannot be read or is not JSON is an invalid response whatever the status.
Result<json::Value> json_reply(ExchangeResult&& result);

}  // namespace qor::app::engine::detail
