#pragma once
// How a failed engine exchange reads to the user: the engine's own error body, or the way the
// exchange failed when no reply came.
#include <string>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::engine {

// Why an exchange got no HTTP reply.
enum class TransportFailure {
  timed_out,      // the exchange's own time-out, or an I/O operation that timed out
  not_connected,  // the connection could not be established
  other,
};

inline constexpr const char* kEngineTimedOut =
    "The internal engine did not answer in time. It may still be starting;          wait a moment and try again.";
inline constexpr const char* kEngineNotRunning = "The internal engine is not running. Restart AI Qor Studio.";
inline constexpr const char* kEngineUnreachable =
    "The internal engine could not be reached. Restart AI Qor Studio if this continues.";

// The sentence of a non-2xx reply's parsed body: its `error` text (when not blank), else
// "AI Qor Studio rejected the request", followed by " (Request <id>)" when `requestId` is 32
// hexadecimal digits.
std::string engine_error_message(const json::Value& body);

std::string describe_engine_transport_error(TransportFailure failure);

// A fresh X-Qor-Request-ID: 16 random bytes as 32 lowercase hex digits.
Result<std::string> new_request_id();

}  // namespace qor::app::engine
