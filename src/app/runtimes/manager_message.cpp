/*
 * Reads one JSON message from the runtime manager into a typed error, outcome or progress report.
 * Format and version are settled first, then the type, which decides the exact set of fields
 * allowed. An error reported by the manager is still a message read successfully; a failed Result
 * means that the message itself was malformed.
 */
#include "app/runtimes/manager_message.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/json_value.hpp"

namespace qor::app::runtimes {
namespace {

constexpr std::string_view kUnexpectedFields = "The runtime manager message contains unexpected fields.";

// A text field: 1 to 4,096 bytes without NUL.
Result<std::string> text_field(const json::Object& message, std::string_view key) {
  const json::Value* value = message.find(key);
  const std::string* text = value ? value->if_string() : nullptr;
  if (!text || text->empty() || text->size() > kMaxManagerTextBytes || text->find('\0') != std::string::npos) {
    return fail("The runtime manager " + std::string(key) + " field is invalid.");
  }
  return *text;
}

// The object's keys are exactly names.
bool has_exactly(const json::Object& object, std::initializer_list<std::string_view> names) {
  // Equal counts plus every name present rule out extra keys, provided that names holds no
  // repeats. A result message with an added "code" has five members against four names and fails.
  return object.size() == names.size() &&
         std::all_of(names.begin(), names.end(), [&](std::string_view name) { return object.contains(name); });
}

}  // namespace

Result<ManagerMessage> read_manager_message(json::Value value) {
  json::Object* message = value.if_object();
  if (!message) return fail("The runtime manager message is not an object.");
  const json::Value* format = message->find("format");
  const json::Value* version = message->find("formatVersion");
  const std::string* format_text = format ? format->if_string() : nullptr;
  const std::uint64_t* version_number = version ? version->if_unsigned() : nullptr;
  // Tested before the field sets, so a message of another version is reported as incompatible and
  // not as having unexpected fields. The version must be the number 1; the text "1" is refused.
  if (!format_text || *format_text != "qorruntime-manager-message" || !version_number || *version_number != 1) {
    return fail("The runtime manager protocol version is incompatible.");
  }
  QOR_TRY(std::string type, text_field(*message, "type"));
  if (type == "error") {
    if (!has_exactly(*message, {"format", "formatVersion", "type", "code", "message"})) {
      return fail(std::string(kUnexpectedFields));
    }
    QOR_TRY(std::string code, text_field(*message, "code"));
    QOR_TRY(std::string text, text_field(*message, "message"));
    // The code is folded into the sentence: message "Disk full" with code "E7" becomes "Disk full
    // (E7)".
    return ManagerMessage(Error(text + " (" + code + ")"));
  }
  if (type == "result") {
    if (!has_exactly(*message, {"format", "formatVersion", "type", "result"})) return fail(std::string(kUnexpectedFields));
    // The find cannot come back null, since has_exactly has proved that the key is there. The
    // payload's own type is left unchecked, and moving it out is fine because value belongs to
    // this call.
    return ManagerMessage(ManagerOutcome{std::move(*message->find("result"))});
  }
  if (type == "progress") {
    if (!has_exactly(*message, {"format", "formatVersion", "type", "operation", "phase", "message"})) {
      return fail(std::string(kUnexpectedFields));
    }
    QOR_TRY(std::string operation, text_field(*message, "operation"));
    QOR_TRY(std::string phase, text_field(*message, "phase"));
    QOR_TRY(std::string text, text_field(*message, "message"));
    return ManagerMessage(ManagerProgress{std::move(operation), std::move(phase), std::move(text)});
  }
  return fail("The runtime manager returned an unknown message type.");
}

}  // namespace qor::app::runtimes
