// What a client reads of the broker and writes to it: a broker message read strictly, refusal by
// refusal in their order, and a request written as the envelope and the sorted action.
#include <gtest/gtest.h>

#include <string>

#include "broker/protocol/broker_message.hpp"
#include "broker/protocol/broker_request.hpp"
#include "broker/protocol/frame.hpp"
#include "memory_stream.hpp"

namespace qor::broker {
namespace {

// Supplies a valid format and version, so a case built with it varies only the members that
// follow. Cases about the format or version spell out the whole body instead.
std::string message_text(std::string_view members) {
  return R"({"format":"qor-runtime-broker-message","formatVersion":1,)" + std::string(members) + "}";
}

// Folds success and failure into one string, so that accepted and refused bodies can share a table
// and a comparison.
std::string refusal(std::string_view body) {
  auto message = parse_broker_message(body);
  return message ? "accepted" : message.error().message;
}

TEST(BrokerMessageReading, AMessageIsReadStrictlyAndItsRefusalsComeInOrder) {
  struct Case {
    std::string body;
    std::string expected;  // the refusal, or its beginning when it ends with "…"
  };
  // The envelope and the payload take two of the 128 levels.
  const std::string nested = std::string(126, '[') + std::string(126, ']');
  // With the two outer objects this makes 2 + 127 = 129 levels, one past the limit, while nested
  // ends exactly at 128 and must be accepted.
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // The rows go from the body's size through its JSON and its format and version to the request ID
  // and the payload's type. The oversized body is 1048577 spaces, which is no JSON either, so its
  // row also shows that the size is checked before parsing.
  const Case cases[] = {
      {message_text(R"("requestId":"desktop-1-1","payload":{"type":"result"})"), "accepted"},
      {message_text(R"("requestId":"r","payload":{"deep":)" + nested + "}"), "accepted"},
      {"", "broker message must contain between 1 and 1048576 bytes"},
      {std::string(kMaxBrokerFrameBytes + 1, ' '), "broker message must contain between 1 and 1048576 bytes"},
      {message_text(R"("requestId":"r","payload":{"deep":)" + too_deep + "}"), "invalid broker message JSON: …"},
      {message_text(R"("requestId":"r","payload":{},"extra":1)"), "invalid broker message JSON: unknown field `extra`…"},
      {message_text(R"("requestId":"r","requestId":"r","payload":{})"),
       "invalid broker message JSON: duplicate field `requestId`…"},
      {message_text(R"("requestId":"r")"), "invalid broker message JSON: missing field `payload`…"},
      {message_text(R"("requestId":"r","payload":{}} x)"), "invalid broker message JSON: trailing characters…"},
      {R"({"format":"qor-runtime-broker-message","formatVersion":2,"requestId":"r","payload":{}})",
       "unsupported runtime-broker message format or version"},
      {R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":"r","payload":{}})",
       "unsupported runtime-broker message format or version"},
      {message_text(R"("requestId":")" + std::string(65, 'a') + R"(","payload":{})"),
       "runtime-broker request ID is invalid"},
      {message_text(R"("requestId":"a.b","payload":{})"), "runtime-broker request ID is invalid"},
      {message_text(R"("requestId":"r","payload":[])"), "runtime-broker message payload must be an object"},
  };
  for (const Case& c : cases) {
    const std::string got = refusal(c.body);
    // The mark at the end selects a prefix comparison, for refusals where the parser's own detail
    // follows the fixed wording. It takes several bytes in UTF-8, so the length of the whole
    // string is cut off, not a single character.
    if (c.expected.ends_with("…")) {
      const std::string lead = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(lead)) << c.body.substr(0, 120) << "\n" << got;
    } else {
      // Only the first 120 characters of a body are printed on failure, since one of them is over
      // a megabyte long.
      EXPECT_EQ(got, c.expected) << c.body.substr(0, 120);
    }
  }
}

TEST(BrokerMessageReading, ARequestIsWrittenAsTheEnvelopeThenTheActionWithSortedKeys) {
  // The keys are given out of order on purpose: type stands before manifestSha256, and version
  // before id in the nested object.
  auto request = BrokerRequest::create(
      "desktop-7-1", test::parse_json(R"({"type":"uninstall","manifestSha256":"m","protectedCapabilities":[{"version":"1","id":"c"}]})"));
  // Stops the test here on a refusal, because the lines below dereference request.
  ASSERT_TRUE(request) << request.error().message;
  // Sorting reaches into nested objects, so id moves ahead of version, but the envelope keeps its
  // own order: requestId comes before action.
  EXPECT_EQ(request->to_json(),
            R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":"desktop-7-1","action":)"
            R"({"manifestSha256":"m","protectedCapabilities":[{"id":"c","version":"1"}],"type":"uninstall"}})");
  // Feeds the written text to the request parser, which must accept it and return the same ID.
  auto round_trip = parse_broker_request(request->to_json());
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(round_trip->request_id, "desktop-7-1");
}

}  // namespace
}  // namespace qor::broker
