// The privacy switches through the router: the change-request check refuses everything but one to
// four known switches with booleans and sends nothing then; a valid change and the read go to the
// engine as they are.
#include "app/studio/privacy_controls.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/studio/recording_engine.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::studio {
namespace {

using recording_test::expect_request;
using recording_test::RecordingEngine;

// Gives each test its own engine and its own shell, with the privacy commands installed on the
// shell's router and linked to that engine. What one test sent can therefore not show up in
// another.
class PrivacyControlsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The forged engine's replies stand in for the engine's: they keep to no record.
    shell_.accept_any_answers();
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // router without its commands.
    ASSERT_TRUE(install_privacy_commands(shell_.router(), engine_.link()));
  }

  RecordingEngine engine_;
  testhooks::FakeShell shell_;
};

TEST_F(PrivacyControlsCommands, RefusesAnyChangeButKnownSwitchesWithBooleans) {
  for (const char* request :
       {"{}", "[]", R"("blurAllPreviews")", "1", "true", "null", R"({"blurAllPreviews":"true"})",
        R"({"blurAllPreviews":1})", R"({"blurAllPreviews":null})", R"({"blurAllPreviews":true,"theme":"dark"})",
        R"({"BlurAllPreviews":true})", R"({"windowshidden":false})", R"({"blurAllPreviews ":true})",
        R"({"hideCoveredFolders":true,"blurAllPreviews":[true]})", R"({"":true})"}) {
    SCOPED_TRACE(request);
    // The row is spliced in as raw JSON, so the request can be of any kind: the row `[]` gives
    // `{"request":[]}`.
    shell::Reply reply = shell_.invoke("set_privacy_controls", std::string(R"({"request":)") + request + "}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, "Invalid privacy settings.");
  }
  // Here the request argument itself is missing; only the refusal is pinned, not its sentence.
  EXPECT_FALSE(shell_.invoke("set_privacy_controls", "{}").ok);
  EXPECT_TRUE(engine_.take().empty());
}

TEST_F(PrivacyControlsCommands, ForwardsAValidChangeAndTheReadUnchanged) {
  for (const char* request :
       {R"({"blurAllPreviews":true})", R"({"windowsHidden":false})",
        R"({"windowsHidden":true,"blurAllPreviews":false,"hideSensitiveText":true,"hideCoveredFolders":false})"}) {
    SCOPED_TRACE(request);
    shell::Reply reply = shell_.invoke("set_privacy_controls", std::string(R"({"request":)") + request + "}");
    EXPECT_TRUE(reply.ok) << reply.payload;
    EXPECT_EQ(reply.payload, R"({"route":"/api/privacy-controls"})");
    // Taking also empties the record, so each round must find exactly one request of its own.
    auto seen = engine_.take();
    ASSERT_EQ(seen.size(), 1u);
    // The body is expected with its keys sorted, so the last row, written with windowsHidden
    // first, must arrive with blurAllPreviews first and windowsHidden last.
    auto sorted = json::parse(request);
    ASSERT_TRUE(sorted);
    expect_request(seen[0], {"POST", "/api/privacy-controls", json::to_compact(*sorted, json::KeyOrder::sorted)});
  }
  shell::Reply read = shell_.invoke("get_privacy_controls");
  EXPECT_TRUE(read.ok) << read.payload;
  EXPECT_EQ(read.payload, R"({"route":"/api/privacy-controls"})");
  auto seen = engine_.take();
  ASSERT_EQ(seen.size(), 1u);
  expect_request(seen[0], {"GET", "/api/privacy-controls", std::nullopt});
}

TEST(PrivacyControlsOffline, BothCommandsGiveTheLinksSentence) {
  testhooks::FakeShell shell;
  auto link = recording_test::link_to(engine::forge::refused_base());
  ASSERT_TRUE(install_privacy_commands(shell.router(), link));
  for (const std::string& args : {std::string("{}"), std::string(R"({"request":{"windowsHidden":true}})")}) {
    // The argument text also picks the command: `{}` stands for the read, which needs no request,
    // and the other text for the change.
    shell::Reply reply = shell.invoke(args == "{}" ? "get_privacy_controls" : "set_privacy_controls", args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, "The internal engine is not running. Restart AI Qor Studio.");
  }
}

}  // namespace
}  // namespace qor::app::studio
