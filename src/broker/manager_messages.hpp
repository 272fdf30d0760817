#pragma once
// Holding a runtime manager run to its message contract: bounded JSON lines on its standard
// output, each checked, progress passed on at once, exactly one terminal message at the end; and
// its standard error read up to a bound for the exit-status detail.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/broker_error.hpp"
#include "broker/protocol/broker_message.hpp"
#include "broker/protocol/byte_stream.hpp"
#include "core/json_value.hpp"
#include "platform/fd.hpp"

namespace qor::broker {

inline constexpr std::size_t kMaxManagerLines = 256;
inline constexpr std::size_t kMaxManagerLineBytes = 1048576;  // LF included
inline constexpr std::size_t kManagerReadBytes = 8192;
inline constexpr std::size_t kMaxManagerDiagnosticsBytes = 65536;

// The checks on one message: an object of format "qorruntime-manager-message" version 1, and a
// type that fits the order (progress naming the operation, then one result or error, then nothing).
Status check_manager_message(const json::Value& message, std::string_view operation, bool terminal_seen);

// Reads the manager's standard output to its end, one line at a time as it arrives. Each message
// is checked and wrapped under request_id; progress goes to sink at once (streaming) or, with no
// sink, is dropped and must name "list" (silent). Returns the non-progress messages: one, the
// terminal message, when the run kept its contract.
Result<std::vector<BrokerMessage>> pump_manager_messages(platform::UniqueFd output, std::string_view request_id,
                                                         std::string_view operation, ByteStream* sink);

// The type of the last message that has a string type; empty when none has.
std::string terminal_message_type(const std::vector<BrokerMessage>& messages);

}  // namespace qor::broker
