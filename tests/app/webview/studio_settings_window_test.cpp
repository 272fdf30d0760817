// The privacy switches, the storage policy and the prompt assistant in the real program: one
// studio in the real window on a private Xvfb display, with the stand-in engine it starts itself,
// driven through the page's own bridge; what the page saw is checked feature by feature.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "core/json_writer.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneStudioSettings = StudioWindowTest;

// `FOLDER` is replaced by the storage folder as a JSON text. Each call's outcome is recorded as
// {ok, value} or {ok: false, error}.
constexpr std::string_view kStudioSettingsPageScript = R"js(
  const folder = FOLDER;
  const call = callCommand;
  // The studio starts its engine by itself: wait until it answers.
  const end = Date.now() + 240000;
  let first = await call("get_privacy_controls");
  while (!first.ok && Date.now() < end) {
    await sleep(500);
    first = await call("get_privacy_controls");
  }
  const out = { firstPrivacy: first };

  out.privacyEmpty = await call("set_privacy_controls", { request: {} });
  out.privacyMixed = await call("set_privacy_controls", { request: { windowsHidden: true, blurAllPreviews: "yes" } });
  out.privacySet = await call("set_privacy_controls", { request: { windowsHidden: true } });
  out.privacyAfter = await call("get_privacy_controls");

  const policy = { version: 2, mode: "selected-location", storageRoot: folder, lockOnDisconnect: false,
                   shieldOnDisconnect: true, mirrorMode: "off", mirrorRoot: null };
  out.storageTest = await call("test_storage_policy", { policy });
  const tested = out.storageTest.ok ? out.storageTest.value.policy : policy;
  out.storageActivate = await call("activate_storage_policy", { policy: tested });
  out.storageRollback = await call("rollback_storage_policy");
  out.storageReactivate = await call("activate_storage_policy", { policy: tested });
  out.storageStatus = await call("get_storage_policy");

  out.promptText = await call("assist_prompt", { request: "text" });
  out.promptNoModels = await call("assist_prompt", { request: { modelAware: true } });
  out.promptPlain = await call("assist_prompt", {
    request: { action: "improve", prompt: "a quiet harbour", requestId: "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b" } });
  out.promptModelAware = await call("assist_prompt", {
    request: { action: "improve", modelAware: true, models: ["qor-sketch"], prompt: "a quiet harbour",
               candidatePrompt: "a quiet harbour", direction: "", requirements: [], loras: [],
               allowCreative: false, assistantModelId: "manual-detail-check" } });
  out.cancelShort = await call("cancel_prompt_assistance", { requestId: "abc" });
  out.loopArray = await call("start_assistant_loop", { request: [] });
  out.loopStart = await call("start_assistant_loop", {
    request: { assistantModelId: "stand-in", tracks: [{ model: "qor-sketch", prompt: "a quiet harbour" }], cap: 3 } });
  out.loopLatest = await call("get_latest_assistant_loop");
  return JSON.stringify(out);
)js";

// The page script makes all its calls inside `open`, so the blocks below only read one finished
// report and can't influence the studio. A new check needs its call added to the script, at a
// place that fits the state left by the calls before it.
TEST_F(QorvaneStudioSettings, PrivacyControlsStoragePolicyAndPromptAssistAnswerThroughTheRealBridge) {
  const std::filesystem::path folder = tmp / "chosen storage";
  // The folder has to exist before `open`, because the script tests and activates the policy on it
  // while `open` waits for the report.
  std::filesystem::create_directories(folder);
  std::string script(kStudioSettingsPageScript);
  // The search is case-sensitive, so it skips the script's own `folder` and finds the placeholder,
  // whose length is 6. The JSON text brings its own quotes and escapes, so the path lands in the
  // script as a complete string literal, space included.
  script.replace(script.find("FOLDER"), 6, json::to_compact(json::Value(folder.string())));
  // A fatal failure inside `open` only returns from `open`. Without this wrapper the test would go
  // on and dereference an empty `page.json`.
  ASSERT_NO_FATAL_FAILURE(open({.name = "settings", .page_script = script}));
  const json::Value& out = *page.json;
  const std::string& seen = page.text;

  {
    // The trace lasts until the closing brace, so a failure names the feature it belongs to.
    SCOPED_TRACE("PrivacyControls");
    // This is the last answer of the script's polling, which retries every 500 ms for up to 240
    // seconds; false here means that the engine never answered in that time.
    EXPECT_EQ(json_at(out, {"firstPrivacy", "ok"}), "true") << seen;
    EXPECT_EQ(text_at(out, {"privacyEmpty", "error"}), "Invalid privacy settings.") << seen;
    // `windowsHidden` is valid here, but the text "yes" is no boolean, and one bad value refuses
    // the whole request.
    EXPECT_EQ(text_at(out, {"privacyMixed", "error"}), "Invalid privacy settings.") << seen;
    EXPECT_EQ(json_at(out, {"privacySet", "value", "windowsHidden"}), "true") << seen;
    // A separate read shows that the change outlives the reply that reported it.
    EXPECT_EQ(json_at(out, {"privacyAfter", "value", "windowsHidden"}), "true") << seen;
    // The refused mixed change touched nothing.
    EXPECT_EQ(json_at(out, {"privacyAfter", "value", "blurAllPreviews"}), "false") << seen;
  }
  {
    SCOPED_TRACE("StoragePolicy");
    // This `ok` is the command's own verdict inside `value`; the outer one only says that the call
    // did not throw.
    EXPECT_EQ(json_at(out, {"storageTest", "value", "ok"}), "true") << seen;
    // The stand-in refuses both changes without the storage-change confirmation.
    EXPECT_EQ(json_at(out, {"storageActivate", "ok"}), "true") << seen;
    EXPECT_EQ(json_at(out, {"storageRollback", "ok"}), "true") << seen;
    // Activating again after the rollback puts the chosen folder back in force, which the status
    // and the file below rely on.
    EXPECT_EQ(json_at(out, {"storageReactivate", "ok"}), "true") << seen;
    EXPECT_EQ(text_at(out, {"storageStatus", "value", "root"}), folder.string()) << seen;
    // The studio is still running here, so the policy must reach the disk without waiting for a
    // close.
    const std::string written = test::read_file(tmp / "root/data/state/storage-policy.json");
    auto policy = json::parse(written);
    ASSERT_TRUE(policy) << written;
    EXPECT_EQ(text_at(*policy, {"storageRoot"}), folder.string()) << written;
  }
  {
    SCOPED_TRACE("PromptAssist");
    EXPECT_EQ(text_at(out, {"promptText", "error"}), "Invalid prompt request.") << seen;
    // The request lacks a prompt too, yet the missing models are what gets reported.
    EXPECT_EQ(text_at(out, {"promptNoModels", "error"}), "Select an image model.") << seen;
    EXPECT_TRUE(member(out, {"promptPlain", "value", "assistance", "proposals"})) << seen;
    // The model-aware form passed the check against the engine's own registry.
    const json::Value* proposals = member(out, {"promptModelAware", "value", "assistance", "proposals"});
    // One model was requested, so one proposal is due. The tests run from pointer to array to
    // size, which makes `front()` below valid.
    ASSERT_TRUE(proposals && proposals->if_array() && proposals->if_array()->size() == 1u) << seen;
    EXPECT_EQ(text_at(proposals->if_array()->front(), {"modelId"}), "qor-sketch") << seen;
    EXPECT_EQ(text_at(out, {"cancelShort", "error"}), "Invalid assistant request identifier.") << seen;
    // An array is also an object to JavaScript, so it needs its own refusal.
    EXPECT_EQ(text_at(out, {"loopArray", "error"}), "Invalid Refine request.") << seen;
    const std::string session = text_at(out, {"loopStart", "value", "loop", "sessionId"});
    // `text_at` gives a marker such as "<absent>" for a missing value. Without this check, two
    // missing identifiers would compare equal below.
    EXPECT_FALSE(session.starts_with("<")) << seen;
    EXPECT_EQ(text_at(out, {"loopLatest", "value", "loop", "sessionId"}), session) << seen;
    // The search runs on compact JSON, so it needs no space after the colon and tolerates other
    // fields in the track.
    EXPECT_NE(json_at(out, {"loopLatest", "value", "loop", "tracks"}).find(R"("model":"qor-sketch")"), std::string::npos)
        << seen;
  }
}

}  // namespace
}  // namespace qor::app::webview
