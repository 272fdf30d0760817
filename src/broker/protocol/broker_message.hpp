#pragma once
// What the broker sends back: each reply is one frame holding a broker message, whose payload is a
// runtime manager message (progress, result or error) or one the broker makes in that format.
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/protocol/broker_error.hpp"
#include "broker/protocol/byte_stream.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::broker {

inline constexpr std::string_view kBrokerMessageFormat = "qor-runtime-broker-message";
inline constexpr std::string_view kManagerMessageFormat = "qorruntime-manager-message";
// The error code of the broker's own failures.
inline constexpr std::string_view kBrokerFailedCode = "runtime_broker_failed";
// How much of a failure's text the broker's error reply carries, in characters.
inline constexpr std::size_t kBrokerErrorChars = 512;

struct BrokerMessage {
  std::string format;
  std::uint64_t format_version = 0;
  std::string request_id;
  json::Value payload;

  // A checked message with the format filled in; the failure text otherwise.
  static Result<BrokerMessage> create(std::string_view request_id, json::Value payload);

  // Compact JSON: the four envelope members in their fixed order, then every object of the
  // payload with its members in byte order of their names.
  std::string to_json() const;
};

// Reads a frame body as a broker message, as a client does: 1 to 1,048,576 bytes of one JSON
// object with exactly the four envelope members (nesting up to 128 levels, nothing but white space
// after it), of this format and version, with a valid request id and an object payload.
Result<BrokerMessage> parse_broker_message(std::string_view body);

// Writes the message as one frame. A message over the frame limit is never written: the frame
// writer refuses it and the caller gets a protocol failure.
Status send_broker_message(ByteStream& stream, const BrokerMessage& message);

// A runtime manager result message (format "qorruntime-manager-message" version 1) holding
// result: how the broker words the answers it makes itself.
json::Value manager_result_message(json::Value result);

// The answer to a cancellation: whether a run was found and stopped for target.
json::Value cancellation_answer(bool stopped, std::string_view target);

// The broker's error reply for a failure's display text, cut to its first 512 characters.
json::Value broker_error_payload(std::string_view display_text);

}  // namespace qor::broker
