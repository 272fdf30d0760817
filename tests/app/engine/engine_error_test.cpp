/*
 * Pins the texts users see when an engine request fails and the shape of the request IDs quoted in
 * them. Error bodies are parsed from JSON and turned into a message, transport failures map to
 * fixed sentences, and new IDs are checked for form and freshness.
 */
#include "app/engine/engine_error.hpp"

#include <gtest/gtest.h>

#include "core/json_reader.hpp"

namespace qor::app::engine {
namespace {

TEST(EngineErrorMessage, IsTheEnginesTextWithItsRequestIdOrTheFallback) {
  // Mixed case on purpose: both cases of hex digit are accepted in a reply.
  const std::string id = "0123456789abcdefABCDEF0123456789";
  // An ID of 31 or 33 characters, or one with a "g", is dropped while the error text stays. Blank
  // text, including the wide space U+3000, gives the fallback, but padding around real text is
  // kept.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"Model not found.","requestId":")" + id + R"("})", "Model not found. (Request " + id + ")"},
      {R"({"error":"  spaced  "})", "  spaced  "},
      {R"({"error":" \t "})", "AI Qor Studio rejected the request"},
      {R"({"error":"\u3000"})", "AI Qor Studio rejected the request"},
      {R"({"error":42,"requestId":")" + id + R"("})", "AI Qor Studio rejected the request (Request " + id + ")"},
      {R"({"error":"x","requestId":")" + id.substr(1) + R"("})", "x"},
      {R"({"error":"x","requestId":")" + id + R"(0"})", "x"},
      {R"({"error":"x","requestId":"g123456789abcdef0123456789abcdef"})", "x"},
      {R"({"error":"x","requestId":7})", "x"},
      {R"([1,2])", "AI Qor Studio rejected the request"},
      {R"("text")", "AI Qor Studio rejected the request"},
  };
  for (const auto& [body, expected] : cases) {
    auto value = json::parse(body);
    ASSERT_TRUE(value) << body;
    EXPECT_EQ(engine_error_message(*value), expected) << body;
  }
}

TEST(EngineTransportError, GivesEachFailureItsSentence) {
  std::string timed_out = describe_engine_transport_error(TransportFailure::timed_out);
  // The run of spaces checked next counts towards this length.
  EXPECT_EQ(timed_out.size(), 107u);
  EXPECT_NE(timed_out.find("starting;          wait"), std::string::npos);
  EXPECT_EQ(describe_engine_transport_error(TransportFailure::not_connected),
            "The internal engine is not running. Restart AI Qor Studio.");
  EXPECT_EQ(describe_engine_transport_error(TransportFailure::other),
            "The internal engine could not be reached. Restart AI Qor Studio if this continues.");
}

TEST(RequestId, IsFreshLowercaseHex) {
  auto a = new_request_id();
  auto b = new_request_id();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace qor::app::engine
