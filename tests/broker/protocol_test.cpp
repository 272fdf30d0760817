// The broker protocol: frames on a byte stream, the request checks in their order and with their
// texts, and the exact bytes of the messages the broker writes.
#include <gtest/gtest.h>

#include <string>

#include "broker/protocol/broker_error.hpp"
#include "broker/protocol/broker_message.hpp"
#include "broker/protocol/broker_request.hpp"
#include "broker/protocol/frame.hpp"
#include "core/text.hpp"
#include "memory_stream.hpp"

namespace qor::broker {
namespace {

using test::MemoryStream;

// Drives the frame, request and message functions over a MemoryStream and compares their error
// texts and output byte for byte, so a changed word or member order shows up here. The frame tests
// also look at how much was consumed or written, to prove at which point a bad frame was turned
// away. Request bodies, mostly built by request(), go through a table that fixes both the checks
// and their order. The message tests create envelopes, compare their JSON and send them through
// the same framing.
constexpr const char* kInvalidLength = "runtime-broker frame length is invalid";

TEST(BrokerProtocol, AFrameAtTheLimitIsReadEvenInShortReads) {
  const std::string body(kMaxBrokerFrameBytes, 'x');
  // At most 1000 bytes come per read, so the reader has to loop until the body is full. The
  // trailing "next" stands for a following frame and must stay unread, which the consumed count
  // below confirms.
  MemoryStream stream(test::frame_bytes(body) + "next", 1000);
  auto read = read_broker_frame(stream, kMaxBrokerFrameBytes);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, body);
  EXPECT_EQ(stream.consumed(), 4 + body.size());
}

TEST(BrokerProtocol, ALengthOfZeroOrOverTheLimitIsRefusedBeforeAnyBodyByte) {
  // Zero, one over the limit, and the largest value four bytes can hold, which a signed length
  // would take for -1.
  for (std::uint32_t length : {0u, static_cast<std::uint32_t>(kMaxBrokerFrameBytes + 1), 0xffffffffu}) {
    MemoryStream stream(test::frame_bytes("{}", length));
    auto read = read_broker_frame(stream, kMaxBrokerFrameBytes);
    ASSERT_FALSE(read) << length;
    EXPECT_EQ(read.error().kind<ProtocolErrorKind>(), ProtocolErrorKind::refusal);
    EXPECT_EQ(read.error().message, kInvalidLength);
    // Only the length was taken. An attempt at the body would have consumed the two bytes of "{}"
    // as well and left the count at 6.
    EXPECT_EQ(stream.consumed(), 4u) << length;
  }
}

TEST(BrokerProtocol, AStreamEndingInsideAFrameFailsToFillTheBuffer) {
  // The first input ends after two of the four length bytes, the second announces five body bytes
  // and has two. The string's size is given because it contains a zero byte, where a plain literal
  // would end.
  for (std::string input : {std::string("\x05\x00", 2), test::frame_bytes("{}", 5)}) {
    MemoryStream stream(input);
    auto read = read_broker_frame(stream, kMaxBrokerFrameBytes);
    ASSERT_FALSE(read);
    // A stream that ends early is a channel failure, not a refusal, so callers can tell a lost
    // client from a bad request.
    EXPECT_EQ(read.error().kind<ProtocolErrorKind>(), ProtocolErrorKind::io);
    EXPECT_EQ(read.error().message, "runtime-broker channel failed: failed to fill whole buffer");
  }
}

TEST(BrokerProtocol, FramesAreWrittenLengthFirstAndRefusedWhenEmptyOrTooLong) {
  MemoryStream stream;
  ASSERT_TRUE(write_broker_frame(stream, "{\"a\":1}", kMaxBrokerFrameBytes));
  // The body has seven bytes, so the length is 07 00 00 00 and the whole frame has 11. The size is
  // spelled out because of the zero bytes.
  EXPECT_EQ(stream.output(), std::string("\x07\x00\x00\x00{\"a\":1}", 11));

  MemoryStream refused;
  // With a limit of 10, the empty body and the one of 11 bytes fall just outside the allowed
  // range.
  for (const std::string& body : {std::string(), std::string(11, 'x')}) {
    auto written = write_broker_frame(refused, body, 10);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, kInvalidLength);
  }
  // Both refusals share this stream, so its being empty shows that not even a length was written
  // for either.
  EXPECT_EQ(refused.output(), "");
}

// ---- Requests ----

std::string request(std::string_view action, std::string_view id = "r1", std::string_view version = "1") {
  // The version is inserted as raw JSON, so a case can pass 1.0 or a quoted "1". The id goes
  // between quotes without escaping, so it must not contain a quote or backslash.
  return R"({"format":"qor-runtime-broker-request","formatVersion":)" + std::string(version) + R"(,"requestId":")" +
         std::string(id) + R"(","action":)" + std::string(action) + "}";
}

struct RequestCase {
  std::string name;
  std::string body;
  std::string error;  // empty: accepted; ending in ": ", a prefix of the error
};

// Arrays inside one another, closed again: nested(2) is "[[]]".
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

class BrokerRequestChecks : public ::testing::TestWithParam<RequestCase> {};

// A body can break several rules at once, and the first check to fail decides the text. Moving a
// check in the parser can therefore fail a case even though the request is still refused.
TEST_P(BrokerRequestChecks, GiveTheirTextInOrder) {
  const RequestCase& c = GetParam();
  auto parsed = parse_broker_request(c.body);
  if (c.error.empty()) {
    EXPECT_TRUE(parsed) << parsed.error().message;
    return;
  }
  ASSERT_FALSE(parsed);
  // Every rejected body is a refusal, those that are not JSON included.
  EXPECT_EQ(parsed.error().kind<ProtocolErrorKind>(), ProtocolErrorKind::refusal);
  if (c.error.ends_with(": ")) {
    EXPECT_TRUE(parsed.error().message.starts_with(c.error)) << parsed.error().message;
  } else {
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// The trailing ": " marks this as a prefix for the comparison above, since the reader's own detail
// follows it.
constexpr const char* kInvalidJson = "invalid request JSON: ";
// Shared by the request's own id and a cancellation's target. An id has 1 to 64 characters; "_"
// and "-" are allowed, while a full stop, a space and a non-ASCII letter are not.
constexpr const char* kInvalidId = "runtime-broker request ID is invalid";
// Covers unknown types and also installBaseline and installBaselineBundle. The similar
// installBundledBaseline is accepted, provided it brings no operands.
constexpr const char* kUnsupported = "runtime-broker action is unsupported";

// The envelope and the action are two levels, so nested(125) makes 127 and passes, while
// nested(126) makes 128 and is refused. An unsupported type is reported before an authority key,
// and an authority key before a malformed cancellation. Of several such keys the lowest in byte
// order is named: "context" before "target", whichever came first. Keys match in any case and at
// any depth but are reported as the client spelled them. A repeated member is refused at the top
// level, while inside the action the last value counts.
INSTANTIATE_TEST_SUITE_P(
    BrokerProtocol, BrokerRequestChecks,
    ::testing::Values(
        RequestCase{"AListIsAccepted", request(R"({"type":"list"})"), ""},
        RequestCase{"AnEmptyBody", "", "broker request must contain between 1 and 1048576 bytes"},
        RequestCase{"NotJson", "{", kInvalidJson},
        RequestCase{"TrailingText", request(R"({"type":"list"})") + " x", kInvalidJson},
        RequestCase{"FormatVersionAsAFraction", request(R"({"type":"list"})", "r1", "1.0"), kInvalidJson},
        RequestCase{"FormatVersionAsAString", request(R"({"type":"list"})", "r1", "\"1\""), kInvalidJson},
        RequestCase{"FormatVersionTwo", request(R"({"type":"list"})", "r1", "2"),
                    "unsupported runtime-broker request format or version"},
        RequestCase{"AnotherFormat",
                    R"({"format":"qor-runtime-broker-message","formatVersion":1,"requestId":"r","action":{}})",
                    "unsupported runtime-broker request format or version"},
        RequestCase{"AnUnknownTopLevelMember",
                    R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":"r","action":{"type":"list"},"debug":true})",
                    kInvalidJson},
        RequestCase{"ARepeatedTopLevelMember",
                    R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":"r","requestId":"s","action":{"type":"list"}})",
                    kInvalidJson},
        RequestCase{"AMissingMember", R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":"r"})",
                    kInvalidJson},
        RequestCase{"AnArrayForTheEnvelope", R"(["qor-runtime-broker-request",1,"r",{"type":"list"}])", kInvalidJson},
        RequestCase{"NestingOf127LevelsIsRead", request(R"({"type":"list","x":)" + nested(125) + "}"), ""},
        RequestCase{"NestingOf128LevelsIsRefused", request(R"({"type":"list","x":)" + nested(126) + "}"), kInvalidJson},
        RequestCase{"ARequestIdOf64Characters", request(R"({"type":"list"})", std::string(63, 'a') + "_"), ""},
        RequestCase{"AnEmptyRequestId", request(R"({"type":"list"})", ""), kInvalidId},
        RequestCase{"ARequestIdOf65Characters", request(R"({"type":"list"})", std::string(65, 'a')), kInvalidId},
        RequestCase{"ARequestIdWithAFullStop", request(R"({"type":"list"})", "a.b"), kInvalidId},
        RequestCase{"ARequestIdWithANonAsciiLetter", request(R"({"type":"list"})", "caf\xc3\xa9"), kInvalidId},
        RequestCase{"AnActionThatIsNoObject", request(R"(["list"])"), "runtime-broker action must be an object"},
        RequestCase{"AnActionWithoutType", request(R"({"kind":"list"})"), "runtime-broker action type is missing"},
        RequestCase{"ATypeThatIsNoString", request(R"({"type":5})"), "runtime-broker action type is missing"},
        RequestCase{"InstallBaselineIsNotForThePipe", request(R"({"type":"installBaseline"})"), kUnsupported},
        RequestCase{"InstallBaselineBundleIsNotForThePipe", request(R"({"type":"installBaselineBundle"})"), kUnsupported},
        RequestCase{"TypesAreCaseSensitive", request(R"({"type":"List"})"), kUnsupported},
        RequestCase{"TheTypeIsCheckedBeforeAuthorityKeys", request(R"({"type":"format","storeRoot":"/"})"), kUnsupported},
        RequestCase{"AnAuthorityKeyInAnyCase", request(R"({"type":"install","Context":{}})"),
                    "runtime-broker clients cannot supply Context"},
        RequestCase{"TheLowestAuthorityKeyInByteOrder", request(R"({"type":"install","target":1,"context":2})"),
                    "runtime-broker clients cannot supply context"},
        RequestCase{"AnAuthorityKeyInsideAnObject", request(R"({"type":"verify","a":{"b":{"MANAGERPATH":"/x"}}})"),
                    "runtime-broker clients cannot supply MANAGERPATH"},
        RequestCase{"AnAuthorityKeyInAnObjectInAnArray", request(R"({"type":"install","a":[1,{"storeRoot":"/"}]})"),
                    "runtime-broker clients cannot supply storeRoot"},
        RequestCase{"AnAuthorityKeyInAnObjectInAnArrayInAnArray",
                    request(R"({"type":"install","a":[[{"storeRoot":"/"}]]})"),
                    "runtime-broker clients cannot supply storeRoot"},
        RequestCase{"ANameThatOnlyLooksLikeAnAuthorityKey", request(R"({"type":"install","storeRoot ":"/","targets":1})"),
                    ""},
        RequestCase{"ACancellation", request(R"({"type":"cancelOperation","targetRequestId":"r0"})"), ""},
        RequestCase{"ACancellationWithAnAuthorityKeyNamesTheKey",
                    request(R"({"type":"cancelOperation","targetRequestId":"r0","context":1})"),
                    "runtime-broker clients cannot supply context"},
        RequestCase{"ACancellationWithoutTarget", request(R"({"type":"cancelOperation"})"),
                    "runtime-broker cancellation shape is invalid"},
        RequestCase{"ACancellationWithANumberAsTarget", request(R"({"type":"cancelOperation","targetRequestId":7})"),
                    "runtime-broker cancellation target is missing"},
        RequestCase{"ACancellationWithASpaceInItsTarget",
                    request(R"({"type":"cancelOperation","targetRequestId":"r 0"})"), kInvalidId},
        RequestCase{"ABundledBaselineRequest", request(R"({"type":"installBundledBaseline"})"), ""},
        RequestCase{"ABundledBaselineRequestWithAnOperand",
                    request(R"({"type":"installBundledBaseline","packagePath":"/p"})"),
                    "bundled-baseline requests cannot supply authority or operands"},
        RequestCase{"ARepeatedMemberInsideTheActionKeepsItsLastValue",
                    request(R"({"type":"installBaseline","type":"list"})"), ""}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(BrokerProtocol, ACancellationNamesItsTargetAndOtherRequestsNone) {
  auto cancel = parse_broker_request(request(R"({"type":"cancelOperation","targetRequestId":"job-7"})", "c1"));
  ASSERT_TRUE(cancel) << cancel.error().message;
  EXPECT_EQ(cancel->request_id, "c1");
  EXPECT_EQ(cancel->cancellation_target(), "job-7");
  auto list = parse_broker_request(request(R"({"type":"list","targetRequestId":"job-7"})"));
  ASSERT_TRUE(list);
  // The member is present but belongs to no cancellation, so it is ignored and not taken for a
  // target.
  EXPECT_EQ(list->cancellation_target(), std::nullopt);
}

TEST(BrokerProtocol, TheBrokersOwnRequestsPassTheSameChecks) {
  // create fills in the format and version itself and then applies the same checks as for a
  // client's request.
  auto refresh = BrokerRequest::create("r-refresh", test::parse_json(R"({"type":"list"})"));
  ASSERT_TRUE(refresh) << refresh.error().message;
  EXPECT_EQ(refresh->format, "qor-runtime-broker-request");
  EXPECT_EQ(refresh->format_version, 1u);

  // A client id of 57 characters leaves no room for the refresh suffix.
  auto too_long = BrokerRequest::create(std::string(57, 'a') + "-refresh", test::parse_json(R"({"type":"list"})"));
  // 57 characters and the eight of "-refresh" make 65, one over the limit of 64. The longest id
  // that can take the suffix has 56.
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, kInvalidId);
}

// ---- Messages ----

TEST(BrokerProtocol, TheCancellationAnswerHasItsExactBytes) {
  auto message = BrokerMessage::create("c1", cancellation_answer(false, "job-7"));
  ASSERT_TRUE(message) << message.error().message;
  // The answer has the form of a manager's result, so a client reads it as it reads any other
  // result.
  EXPECT_EQ(message->to_json(),
            R"({"format":"qor-runtime-broker-message","formatVersion":1,"requestId":"c1","payload":)"
            R"({"format":"qorruntime-manager-message","formatVersion":1,"result":{"ok":false,"targetRequestId":"job-7"},"type":"result"}})");
}

TEST(BrokerProtocol, PayloadMembersAreWrittenInByteOrderAtEveryDepth) {
  // The order is by byte, so "B" comes before "y". Array elements keep their places, though the
  // members of an object inside an array are sorted. The control character stays escaped, while
  // the slash and the accented letter are written as they are.
  auto message = BrokerMessage::create(
      "r1", test::parse_json(R"({"type":"result","b":[{"z":1,"a":"\u0001\"/é"}],"a":{"y":null,"B":true}})"));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->to_json(),
            R"({"format":"qor-runtime-broker-message","formatVersion":1,"requestId":"r1","payload":)"
            R"({"a":{"B":true,"y":null},"b":[{"a":"\u0001\"/é","z":1}],"type":"result"}})");
}

TEST(BrokerProtocol, AMessageNeedsAValidIdAndAnObject) {
  auto bad_id = BrokerMessage::create("a b", json::Object{});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message, kInvalidId);
  // The id is valid here, so the failure can only come from the payload, which has to be an
  // object.
  auto bad_payload = BrokerMessage::create("r1", json::Array{});
  ASSERT_FALSE(bad_payload);
  EXPECT_EQ(bad_payload.error().message, "runtime-broker message payload must be an object");
}

TEST(BrokerProtocol, TheErrorReplyCarriesTheFirst512CharactersWithoutSplittingOne) {
  // 511 single-byte characters, then characters of two, three and four bytes.
  std::string text = std::string(511, 'a') + "\xe2\x82\xac";  // the 512th character is a euro sign
  while (*count_code_points(text) < 600) text += "\xc3\x9f\xf0\x9f\x98\x80";
  // The 511 letters and the euro sign make 512 characters. Each pass of the loop adds two, so 44
  // passes end at exactly 600.
  const std::string display = broker_failure(text).message;
  ASSERT_EQ(count_code_points(display), 600u);

  // The cut is made when the payload is built, as the error's own message still has all 600
  // characters.
  auto message = BrokerMessage::create("r1", broker_error_payload(display));
  ASSERT_TRUE(message);
  // The kept text is 512 characters but 514 bytes, because the euro sign takes three. A cut at 512
  // bytes would have split it.
  const std::string expected_text = std::string(511, 'a') + "\xe2\x82\xac";
  EXPECT_EQ(message->to_json(),
            R"({"format":"qor-runtime-broker-message","formatVersion":1,"requestId":"r1","payload":)"
            R"({"code":"runtime_broker_failed","format":"qorruntime-manager-message","formatVersion":1,"message":")" +
                expected_text + R"(","type":"error"}})");
}

TEST(BrokerProtocol, AMessageOverTheFrameLimitIsNeverWritten) {
  json::Object payload;
  payload.push_back("type", "result");
  // This value alone fills the frame limit, so the envelope around it takes the message over.
  payload.push_back("result", std::string(kMaxBrokerFrameBytes, 'x'));
  auto message = BrokerMessage::create("r1", payload);
  // Creating the message succeeds, because the size is only checked when it is sent.
  ASSERT_TRUE(message);
  MemoryStream stream;
  auto sent = send_broker_message(stream, *message);
  ASSERT_FALSE(sent);
  // The refusal from the frame writer arrives as a broker error of kind protocol, with the
  // broker's prefix before the original text.
  EXPECT_EQ(sent.error().kind<BrokerErrorKind>(), BrokerErrorKind::protocol);
  EXPECT_EQ(sent.error().message, "runtime broker protocol failed: runtime-broker frame length is invalid");
  // Nothing was written, not even a length, so the stream can still carry a shorter message.
  EXPECT_EQ(stream.output(), "");

  MemoryStream fits;
  ASSERT_TRUE(send_broker_message(fits, *BrokerMessage::create("r1", cancellation_answer(true, "t"))));
  // Building the message a second time gives the same JSON, and the frame on the stream holds
  // exactly that.
  EXPECT_EQ(fits.frames(), std::vector<std::string>{BrokerMessage::create("r1", cancellation_answer(true, "t"))->to_json()});
}

TEST(BrokerProtocol, ErrorsShowTheirKind) {
  // These two texts stand without a prefix, so only the error's kind tells a broker failure from a
  // manager fault.
  EXPECT_EQ(broker_failure("x").message, "x");
  EXPECT_EQ(manager_fault("x").message, "x");
  EXPECT_EQ(broker_io("Broken pipe").message, "runtime broker I/O failed: Broken pipe");
  EXPECT_EQ(broker_json("bad").message, "runtime broker JSON failed: bad");
  // A channel error inside a protocol error keeps both prefixes, the outer one first.
  EXPECT_EQ(broker_protocol(protocol_io("Broken pipe")).message,
            "runtime broker protocol failed: runtime-broker channel failed: Broken pipe");
  EXPECT_EQ(broker_checkpoint("gone").message, "runtime broker checkpoint failed: gone");
}

}  // namespace
}  // namespace qor::broker
