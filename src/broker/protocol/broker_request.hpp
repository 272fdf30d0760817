#pragma once
// The one request a client sends on a connection, and every check the broker makes on it before
// anything runs. The broker builds its own requests (the start-up list, the refresh after a change)
// through the same checks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/protocol/protocol_error.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::broker {

inline constexpr std::string_view kBrokerRequestFormat = "qor-runtime-broker-request";
inline constexpr std::uint64_t kBrokerFormatVersion = 1;

struct BrokerRequest {
  std::string format;
  std::uint64_t format_version = 0;
  std::string request_id;
  json::Value action;

  // A checked request with the format filled in; the failure text otherwise.
  static Result<BrokerRequest> create(std::string request_id, json::Value action);

  // Compact JSON: "format", "formatVersion", "requestId", then the action with the members of every
  // object in byte order of their names.
  std::string to_json() const;

  // The target request id of a cancellation; nothing for any other request.
  std::optional<std::string_view> cancellation_target() const;
};

// Reads a frame body as a request and checks it. Every failure is a refusal (kind message).
Result<BrokerRequest> parse_broker_request(std::string_view body);

// The checks of a request in their order; the first failure's text.
Status validate_broker_request(const BrokerRequest& request);

// 1 to 64 bytes of ASCII letters, digits, "_" and "-"; else "runtime-broker request ID is invalid".
Status validate_request_id(std::string_view id);

// Refuses a member, anywhere inside the value, whose name is one only the broker may supply
// (matched with ASCII letters folded): "runtime-broker clients cannot supply {name as written}".
// Objects are searched depth first, members in byte order of their names, through arrays at any
// depth, so a key cannot hide inside nested arrays.
Status reject_client_authority_keys(const json::Value& value);

}  // namespace qor::broker
