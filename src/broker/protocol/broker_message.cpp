#include "broker/protocol/broker_message.hpp"

#include "broker/protocol/broker_request.hpp"
#include "broker/protocol/frame.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace qor::broker {

Result<BrokerMessage> BrokerMessage::create(std::string_view request_id, json::Value payload) {
  QOR_CHECK(validate_request_id(request_id));
  if (!payload.is_object()) return fail("runtime-broker message payload must be an object");
  return BrokerMessage{std::string(kBrokerMessageFormat), kBrokerFormatVersion, std::string(request_id),
                       std::move(payload)};
}

std::string BrokerMessage::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("format").string(format);
  w.key("formatVersion").u64(format_version);
  w.key("requestId").string(request_id);
  w.key("payload").value(payload, json::KeyOrder::sorted);
  w.end_object();
  return std::move(w).take();
}

BrokerStatus send_broker_message(ByteStream& stream, const BrokerMessage& message) {
  auto written = write_broker_frame(stream, message.to_json(), kMaxBrokerFrameBytes);
  if (!written) return fail(BrokerError::protocol(written.error()));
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

json::Value cancellation_answer(bool stopped, std::string_view target) {
  json::Object result;
  result.push_back("ok", stopped);
  result.push_back("targetRequestId", target);
  return manager_result_message(std::move(result));
}

json::Value broker_error_payload(std::string_view display_text) {
  const std::string text = lossy_utf8(display_text);
  json::Object payload;
  payload.push_back("code", kBrokerFailedCode);
  payload.push_back("format", kManagerMessageFormat);
  payload.push_back("formatVersion", kBrokerFormatVersion);
  payload.push_back("message", first_code_points(text, kBrokerErrorChars));
  payload.push_back("type", "error");
  return payload;
}

}  // namespace qor::broker
