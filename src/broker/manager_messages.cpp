/*
 * Turns a manager's output stream into checked broker messages. pump_manager_messages takes each
 * line through the size bounds, the JSON parser, check_manager_message and the wrapping, then
 * sends progress on or keeps the message. terminal_seen links the rounds: once it is set,
 * check_manager_message refuses whatever follows, so at most one message is kept. The first
 * failure ends the pump, but progress already sent is not taken back.
 */
#include "broker/manager_messages.hpp"

#include "core/json_reader.hpp"
#include "platform/process/process_lines.hpp"

namespace qor::broker {
namespace {

constexpr const char* kBoundary = "runtime manager exceeded the broker message boundary";

bool is_terminal(std::string_view type) { return type == "result" || type == "error"; }

const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member ? member->if_string() : nullptr;
}

}  // namespace

Status check_manager_message(const json::Value& message, std::string_view operation, bool terminal_seen) {
  if (!message.is_object()) return fail(broker_failure("manager message is not an object"));
  const std::string* format = string_member(message, "format");
  const json::Value* version = message.find("formatVersion");
  // The version must be an unsigned JSON number; the string "1" is refused like a wrong version.
  if (!format || *format != kManagerMessageFormat || !version || !version->if_unsigned() ||
      *version->if_unsigned() != 1) {
    return fail(broker_failure("runtime manager protocol is incompatible"));
  }
  const std::string* type = string_member(message, "type");
  // A missing type, an unknown type and anything after the terminal message all fall through to
  // the ordering error at the end.
  if (type && !terminal_seen) {
    if (is_terminal(*type)) return {};
    if (*type == "progress") {
      const std::string* named = string_member(message, "operation");
      if (named && *named == operation) return {};
      return fail(broker_failure("runtime manager progress operation drifted"));
    }
  }
  return fail(broker_failure("runtime manager message ordering or type is invalid"));
}

Result<std::vector<BrokerMessage>> pump_manager_messages(platform::UniqueFd output, std::string_view request_id,
                                                         std::string_view operation, ByteStream* sink) {
  const std::string_view expected = sink ? operation : std::string_view("list");
  platform::LineReader reader(std::move(output), kManagerReadBytes);
  std::vector<BrokerMessage> kept;
  std::size_t lines = 0;
  bool terminal_seen = false;
  while (true) {
    auto next = reader.next(kMaxManagerLineBytes);
    if (!next) return fail(broker_io(next.error().message));
    // End of output counts as success only after a terminal message, so a manager that dies early
    // is reported here.
    if (!*next) {
      if (terminal_seen) return kept;
      return fail(broker_failure("runtime manager returned no terminal message"));
    }
    platform::LineReader::Line& line = **next;
    // lines counts the messages already accepted, so the 256th line passes and a 257th is refused
    // before it is parsed.
    if (lines == kMaxManagerLines || line.end == platform::LineReader::End::too_long) {
      return fail(broker_failure(kBoundary));
    }
    // This must precede the trimming below, which takes the last byte to be the LF and would
    // otherwise cut into the message.
    if (line.end == platform::LineReader::End::unterminated) {
      return fail(broker_failure("runtime manager emitted an unterminated message"));
    }
    std::string_view text(line.bytes);
    text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    auto message = json::parse(text, {.max_depth = json::kDefaultMaxDepth, .duplicates = json::DuplicateKeys::keep_last});
    if (!message) return fail(broker_json(message.error().message));
    QOR_CHECK(check_manager_message(*message, expected, terminal_seen));
    // Copied before the message is moved into its wrapper. The pointer cannot be null, since
    // check_manager_message accepts only messages with a string type.
    const std::string type = *string_member(*message, "type");
    auto wrapped = BrokerMessage::create(request_id, std::move(*message));
    if (!wrapped) return fail(broker_protocol(protocol_refusal(wrapped.error().message)));
    if (type == "progress") {
      if (sink) QOR_CHECK(send_broker_message(*sink, *wrapped));
    } else {
      kept.push_back(std::move(*wrapped));
    }
    ++lines;
    terminal_seen = terminal_seen || is_terminal(type);
  }
}

std::string terminal_message_type(const std::vector<BrokerMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (const std::string* type = string_member(it->payload, "type")) return *type;
  }
  return {};
}

}  // namespace qor::broker
