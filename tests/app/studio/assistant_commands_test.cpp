// The prompt assistant and refine loop commands through the router, against a forged engine that
// records what each call sent: the registry fetch and the checked prompt request, the request
// identifier rule, the refine start's check and the five forwarders' bodies.
#include "app/studio/assistant_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/studio/recording_engine.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/fixture_lora_library.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::studio {
namespace {

using recording_test::expect_request;
using recording_test::RecordingEngine;
using recording_test::Sent;

constexpr const char* kAssistantSelection =
    R"({"installationId":"ink-wash-1","loraId":"ink-wash","scale":0.75,"useTrigger":true})";

// Goes through the JSON writer so that any test identifier becomes a valid argument, and a refusal
// then comes from the identifier rule and not from broken JSON.
std::string id_args(const std::string& id) {
  json::Object args;
  args.push_back("requestId", id);
  return json::to_compact(args);
}

// Shared set-up and the two outcomes a forwarding command can have: exactly one request with the
// engine's reply handed back, or a refusal with nothing sent. Both helpers empty the engine's
// record, so each call is judged alone.
class PromptAssistCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prompt command fetches this registry before its own request, so without a valid answer
    // here its tests would stop at the fetch.
    engine_.answer("/api/models", 200, json::to_compact(test::fixture_registry()));
    // The forged engine's replies stand in for the engine's: they keep to no record.
    shell_.accept_any_answers();
    ASSERT_TRUE(install_assistant_commands(shell_.router(), {engine_.link(), library_}));
  }

  // The call's answer, which must be the engine's reply for `path`.
  void expect_forwarded(const std::string& command, const std::string& args, const Sent& sent) {
    SCOPED_TRACE(command + " " + args);
    shell::Reply reply = shell_.invoke(command, args);
    EXPECT_TRUE(reply.ok) << reply.payload;
    // The forged engine answers with the path it was asked for, so this payload shows that the
    // reply came from the expected route and was passed on unchanged.
    EXPECT_EQ(reply.payload, R"({"route":")" + sent.target + R"("})");
    auto seen = engine_.take();
    // Must stop here on a wrong count, because the next line reads the first element.
    ASSERT_EQ(seen.size(), 1u);
    expect_request(seen[0], sent);
  }

  void expect_refused(const std::string& command, const std::string& args, const std::string& message) {
    SCOPED_TRACE(command + " " + args);
    shell::Reply reply = shell_.invoke(command, args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, message);
    // A correct message is not enough: the refusal must come before anything reaches the engine.
    EXPECT_TRUE(engine_.take().empty());
  }

  // Members are destroyed in reverse order, so the shell and its installed commands go first,
  // while the engine and library they were given still exist.
  RecordingEngine engine_;
  std::shared_ptr<test::FixtureLoraLibrary> library_ = std::make_shared<test::FixtureLoraLibrary>();
  testhooks::FakeShell shell_;
};

TEST_F(PromptAssistCommands, AssistPromptFetchesTheRegistryThenPostsTheCheckedRequest) {
  // Sends an authoredPrompt of its own along with a LoRA selection, to show that the first is
  // removed and the second is resolved into records.
  shell::Reply reply = shell_.invoke(
      "assist_prompt", std::string(R"({"request":{"modelAware":true,"models":["qor-sketch"],"prompt":"dunes",)"
                                   R"("authoredPrompt":"x","requestId":"r-1","loras":[)") +
                           kAssistantSelection + "]}}");
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, R"({"route":"/api/assistant/prompt"})");
  auto seen = engine_.take();
  ASSERT_EQ(seen.size(), 2u);
  expect_request(seen[0], {"GET", "/api/models", std::nullopt});
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/assistant/prompt");
  auto body = json::parse(seen[1].body);
  ASSERT_TRUE(body) << seen[1].body;
  // The caller's "x" must not reach the engine. Compare the generation check, which sets this
  // field itself from the prompt when it resolves a LoRA.
  EXPECT_EQ(body->find("authoredPrompt"), nullptr);
  ASSERT_TRUE(body->find("_resolvedLoras"));
  EXPECT_EQ(*body->find("_resolvedLoras")->if_array()->front().find("installationId"), json::Value("ink-wash-1"));

  // The plain form goes as sent (re-encoded with sorted keys).
  shell::Reply plain = shell_.invoke("assist_prompt", R"({"request":{"prompt":"x","action":"shorten"}})");
  ASSERT_TRUE(plain.ok) << plain.payload;
  seen = engine_.take();
  // Still two requests: the registry is fetched even when the request names no model.
  ASSERT_EQ(seen.size(), 2u);
  expect_request(seen[1], {"POST", "/api/assistant/prompt", R"({"action":"shorten","prompt":"x"})"});
}

// Two ways to stop after the first request. In the first the registry arrives but the check
// refuses a model-aware request without models; in the second the registry request itself fails.
// Either way the record holds only the registry fetch.
TEST_F(PromptAssistCommands, AssistPromptSendsNothingMoreWhenTheRegistryOrTheCheckFails) {
  shell::Reply refused = shell_.invoke("assist_prompt", R"({"request":{"modelAware":true}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "Select an image model.");
  auto seen = engine_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/models");

  // Replaces the registry answer from the set-up, so this part has to follow the one that needs a
  // valid registry. The error text in the reply's body becomes the message shown.
  engine_.answer("/api/models", 503, R"({"error":"The model registry is loading."})");
  shell::Reply offline = shell_.invoke("assist_prompt", R"({"request":{"prompt":"x"}})");
  EXPECT_FALSE(offline.ok);
  EXPECT_EQ(offline.payload, "The model registry is loading.");
  seen = engine_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/models");

  // The router refuses a missing argument before the body runs.
  EXPECT_FALSE(shell_.invoke("assist_prompt", "{}").ok);
  EXPECT_TRUE(engine_.take().empty());
}

TEST_F(PromptAssistCommands, CancelTakesOnlyAnIdentifierOfSixteenToSixtyFourSafeBytes) {
  const std::string message = "Invalid assistant request identifier.";
  // The lengths 15 and 65 lie just outside the limits. The identifiers with an underscore, space,
  // dot or accented letter have 17 or 18 bytes, so their length is fine and the character alone
  // causes the refusal.
  for (const std::string& id : {std::string(15, 'a'), std::string(65, 'a'), std::string("abc"), std::string(""),
                                std::string("abcdefgh_ijklmnop"), std::string("abcdefgh ijklmnop"),
                                std::string("abcdefgh\xC3\xA9ijklmnop"), std::string("abcdefgh.ijklmnop")}) {
    expect_refused("cancel_prompt_assistance", id_args(id), message);
  }
  // Both limits, 16 and 64, are accepted, as are capitals, digits and a 36-character UUID. Hyphens
  // alone pass too: the rule looks at bytes, not at a format.
  for (const std::string& id : {std::string(16, 'Z'), std::string(64, '9'), std::string("0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b"),
                                std::string("----------------")}) {
    expect_forwarded("cancel_prompt_assistance", id_args(id),
                     {"POST", "/api/assistant/prompt", R"({"cancelRequestId":")" + id + R"("})"});
  }
  // A number is refused as well, but the wording is left open; only the failure and the absence of
  // a request are checked.
  EXPECT_FALSE(shell_.invoke("cancel_prompt_assistance", R"({"requestId":7})").ok);
  EXPECT_TRUE(engine_.take().empty());
}

TEST_F(PromptAssistCommands, TheRefineLoopStartTakesAnObjectAndTheOthersForwardAsTheyAre) {
  // An array, a string and null are refused here, while the empty object just below passes. Only
  // the outer type is checked: the later "cap":"ten" goes to the engine as it is.
  expect_refused("start_assistant_loop", R"({"request":[]})", "Invalid Refine request.");
  expect_refused("start_assistant_loop", R"({"request":"x"})", "Invalid Refine request.");
  expect_refused("start_assistant_loop", R"({"request":null})", "Invalid Refine request.");
  expect_forwarded("start_assistant_loop", R"({"request":{}})", {"POST", "/api/assistant/loop/start", "{}"});
  expect_forwarded("start_assistant_loop",
                   R"({"request":{"tracks":[{"prompt":"p","model":"qor-sketch"}],"cap":"ten","assistantModelId":"a"}})",
                   {"POST", "/api/assistant/loop/start",
                    R"({"assistantModelId":"a","cap":"ten","tracks":[{"model":"qor-sketch","prompt":"p"}]})"});
  // Argument-free requests send the empty object, never an empty body.
  expect_forwarded("get_latest_assistant_loop", "{}", {"POST", "/api/assistant/loop/latest", "{}"});
  expect_forwarded("clear_private_history", "{}", {"POST", "/api/assistant/loop/clear", "{}"});
  // Unlike the start command, this one does not ask for an object: a bare string or number is
  // forwarded as the complete body. Objects are re-encoded with sorted keys, which is why the
  // expected bodies below differ in order from the arguments.
  expect_forwarded("get_assistant_loop", R"({"request":"text"})", {"POST", "/api/assistant/loop/state", R"("text")"});
  expect_forwarded("get_assistant_loop", R"({"request":5})", {"POST", "/api/assistant/loop/state", "5"});
  expect_forwarded("accept_assistant_revision", R"({"request":{"trackId":"t","sessionId":"s","prompt":"p"}})",
                   {"POST", "/api/assistant/loop/accept", R"({"prompt":"p","sessionId":"s","trackId":"t"})"});
  expect_forwarded("stop_assistant_loop", R"({"request":{"sessionId":"s","afterImage":false}})",
                   {"POST", "/api/assistant/loop/stop", R"({"afterImage":false,"sessionId":"s"})"});
}

// The arguments are chosen to pass the local checks, for instance an identifier of exactly 16
// characters and an object for the refine start. The refusal can then only come from the link.
TEST(PromptAssistCommandsOffline, EveryCommandGivesTheLinksSentenceWhenTheEngineIsNotRunning) {
  testhooks::FakeShell shell;
  // An address that refuses connections, so each command fails when it first tries to reach the
  // engine; for the prompt command that is the registry fetch.
  auto link = recording_test::link_to(engine::forge::refused_base());
  ASSERT_TRUE(install_assistant_commands(shell.router(), {link, std::make_shared<test::FixtureLoraLibrary>()}));
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"assist_prompt", R"({"request":{}})"},
           {"cancel_prompt_assistance", R"({"requestId":"0123456789abcdef"})"},
           {"start_assistant_loop", R"({"request":{}})"},
           {"get_latest_assistant_loop", "{}"},
           {"clear_private_history", "{}"},
           {"get_assistant_loop", R"({"request":{}})"},
           {"accept_assistant_revision", R"({"request":{}})"},
           {"stop_assistant_loop", R"({"request":{}})"}}) {
    shell::Reply reply = shell.invoke(command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.payload, "The internal engine is not running. Restart AI Qor Studio.") << command;
  }
}

}  // namespace
}  // namespace qor::app::studio
