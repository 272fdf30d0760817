/*
 * Builds, reads and writes the envelope around every reply. Outgoing payloads, whether passed in
 * or made by the helpers at the end, go through BrokerMessage::create for the envelope checks, and
 * send_broker_message then serializes the message into one frame. parse_broker_message is the way
 * back and applies the same id and payload rules, plus the size, format and version checks.
 */
#include "broker/protocol/broker_message.hpp"

#include "broker/protocol/broker_request.hpp"
#include "broker/protocol/frame.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace qor::broker {
namespace {

// How deep a message may nest, its own level included.
constexpr std::size_t kMessageDepth = 128;

// Built at the first call and shared by later ones; a local static is initialized once even when
// threads race to it.
const json::Record<BrokerMessage>& message_record() {
  static const auto record = json::Record<BrokerMessage>("BrokerMessage", {.array_form = false})
                                 .required("format", &BrokerMessage::format)
                                 .required("formatVersion", &BrokerMessage::format_version)
                                 .required("requestId", &BrokerMessage::request_id)
                                 .required("payload", &BrokerMessage::payload);
  return record;
}

}  // namespace

// Checks the id and the payload's shape but not the size, so an oversized payload fails only when
// it is sent.
Result<BrokerMessage> BrokerMessage::create(std::string_view request_id, json::Value payload) {
  QOR_CHECK(validate_request_id(request_id));
  if (!payload.is_object()) return fail("runtime-broker message payload must be an object");
  return BrokerMessage{std::string(kBrokerMessageFormat), kBrokerFormatVersion, std::string(request_id),
                       std::move(payload)};
}

Result<BrokerMessage> parse_broker_message(std::string_view body) {
  if (body.empty() || body.size() > kMaxBrokerFrameBytes) {
    return fail("broker message must contain between 1 and " + std::to_string(kMaxBrokerFrameBytes) + " bytes");
  }
  auto message = message_record().parse(body, {.max_depth = kMessageDepth});
  if (!message) return fail("invalid broker message JSON: " + message.error().message);
  // Tested before the id and payload, so a message of another version is reported as such and not
  // as malformed.
  if (message->format != kBrokerMessageFormat || message->format_version != kBrokerFormatVersion) {
    return fail("unsupported runtime-broker message format or version");
  }
  QOR_CHECK(validate_request_id(message->request_id));
  if (!message->payload.is_object()) return fail("runtime-broker message payload must be an object");
  return message;
}

std::string BrokerMessage::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("format").string(format);
  w.key("formatVersion").u64(format_version);
  w.key("requestId").string(request_id);
  // Sorting makes the bytes independent of the order in which the payload's members were added.
  w.key("payload").value(payload, json::KeyOrder::sorted);
  w.end_object();
  return std::move(w).take();
}

Status send_broker_message(ByteStream& stream, const BrokerMessage& message) {
  auto written = write_broker_frame(stream, message.to_json(), kMaxBrokerFrameBytes);
  // The frame writer's error stays attached as the cause, under the protocol lead.
  if (!written) return fail(broker_protocol(written.error()));
  return {};
}

json::Value manager_result_message(json::Value result) {
  json::Object payload;
  payload.push_back("format", kManagerMessageFormat);
  payload.push_back("formatVersion", kBrokerFormatVersion);
  payload.push_back("result", std::move(result));
  payload.push_back("type", "result");
  return payload;
}

// A false "ok" still travels as a result message, not as an error.
json::Value cancellation_answer(bool stopped, std::string_view target) {
  json::Object result;
  result.push_back("ok", stopped);
  result.push_back("targetRequestId", target);
  return manager_result_message(std::move(result));
}

json::Value broker_error_payload(std::string_view display_text) {
  // Error text may hold arbitrary bytes, so it is made valid UTF-8 before characters are counted.
  const std::string text = lossy_utf8(display_text);
  json::Object payload;
  payload.push_back("code", kBrokerFailedCode);
  payload.push_back("format", kManagerMessageFormat);
  payload.push_back("formatVersion", kBrokerFormatVersion);
  // Counting code points never splits a character; 512 of them take at most 2048 bytes before JSON
  // escaping.
  payload.push_back("message", first_code_points(text, kBrokerErrorChars));
  payload.push_back("type", "error");
  return payload;
}

}  // namespace qor::broker
