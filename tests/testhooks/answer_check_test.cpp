/*
 * Holds JSON values to named records, a command's answer to the result declared for it and an
 * event's payload to the event table, then shows that the fake shell applies the event check
 * before it records an emission. Each check returns a Status, and its message is compared whole,
 * so the wording, the path to the offending value and the record's name are all fixed here. Paths
 * start at `answer` for records and commands and at `payload` for events.
 */
#include "testhooks/answer_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::testhooks {
namespace {

// One row of the table: a record's name, a JSON text and the bare message of check_record, without
// the sentence that check_answer and check_event put in front of it.
struct Case {
  std::string record;
  // Has to be well-formed JSON, because the loop takes the parser's value without testing for
  // failure first.
  std::string json;
  std::string error;  // empty: the value keeps to the record
};

TEST(AnswerCheck, NamesTheFirstPlaceWhereAValueLeavesItsRecord) {
  // A path grows with each step into the value: a member adds `.name`, a list element its index
  // and a map entry its quoted key. With {"lorasByModel":{"m":[{"name":"n","verified":true}]}} the
  // check goes through key m and element 0 before it misses loraId, which gives
  // answer.lorasByModel["m"][0].loraId. The first two rows differ only in member order, which must
  // not matter.
  const std::vector<Case> cases = {
      {"RunStateSaved", R"({"ok":true,"runId":"r","pinned":false})", ""},
      {"RunStateSaved", R"({"pinned":false,"runId":"r","ok":true})", ""},
      {"RunStateSaved", R"({"ok":true,"runId":null,"pinned":false})", "answer.runId is null, not a string"},
      {"RunStateSaved", R"({"ok":1,"runId":"r","pinned":false})", "answer.ok is integer `1`, not a boolean"},
      {"RunStateSaved", R"([])", "answer is sequence, not a map (RunStateSaved)"},
      // Every member of this record is optional; a nullable one may be null but not absent.
      {"ModelInstallStatus", "{}", ""},
      {"LatestRefineLoop", R"({"ok":true,"loop":null,"recoveryPending":false})", ""},
      {"LatestRefineLoop", R"({"ok":true,"recoveryPending":false})", "answer.loop is missing: LatestRefineLoop declares it"},
      {"PreviewStateChanged", R"({"ok":true,"name":"a.png","previewState":"hidden"})",
       "answer.previewState is string \"hidden\", not one of covered|revealed"},
      {"CatalogIssue", R"({"message":"m","path":"p","size":1})", "answer.size is a member that CatalogIssue does not declare"},
      // Numbers of every kind are numbers; lists and maps name the place of the value inside.
      {"ScaleBounds", R"({"minimum":-1,"maximum":0.5})", ""},
      {"RunsDocument", R"({"runs":[2]})", "answer.runs[0] is integer `2`, not a map (Run)"},
      {"ModelRegistry", R"({"models":{"a b":1}})", "answer.models[\"a b\"] is integer `1`, not a map (ModelRecord)"},
      {"LoraInventories", R"({"lorasByModel":{"m":[{"name":"n","verified":true}]}})",
       "answer.lorasByModel[\"m\"][0].loraId is missing: LoraLibraryRow declares it"},
      {"LoraInventories", R"({"lorasByModel":{"m":{}}})", "answer.lorasByModel[\"m\"] is map, not a sequence"},
      {"StyleObservation", R"({"details":{"mood":"calm","light":3}})",
       "answer.details[\"light\"] is integer `3`, not a string"},
      {"SupportRuntimeRegistry", R"({"fingerprint":null,"generation":null,"capabilities":["a",true]})",
       "answer.capabilities[1] is boolean `true`, not a string"},
      // An open record takes members of other names; a record built on another holds its members too.
      {"GenerationRequest", R"({"model":"m","prompt":"p","steps":4})", ""},
      {"LoraConversionSource", R"({"token":"t"})", "answer.alphaCount is missing: LoraConversionSource declares it"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so this trace is what ties a failure to its
    // row.
    SCOPED_TRACE(c.record + " " + c.json);
    const Status checked = check_record(c.record, json::parse(c.json).value());
    // Success is mapped to an empty string so that one comparison serves both outcomes; error() is
    // read only when the check failed.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.error);
  }
}

TEST(AnswerCheck, HoldsACommandToItsDeclaredResult) {
  // The command's name is a template argument, so its shape is chosen at compile time. This one
  // declares null as its result, and even `true` is refused.
  const app::shell::CommandShape& zoom = app::shell::declared_command<"set_ui_zoom">();
  EXPECT_TRUE(check_answer(zoom, json::Value(nullptr)));
  EXPECT_EQ(check_answer(zoom, json::Value(true)).error().message,
            "The answer of set_ui_zoom breaks its record: answer is boolean `true`, not null.");
  // A nullable result: null and a string both pass.
  const app::shell::CommandShape& folder = app::shell::declared_command<"pick_storage_folder">();
  EXPECT_TRUE(check_answer(folder, json::Value(nullptr)));
  EXPECT_TRUE(check_answer(folder, json::Value("/media/art")));
  const app::shell::CommandShape& review = app::shell::declared_command<"pick_model_bundle">();
  EXPECT_TRUE(check_answer(review, json::Value(nullptr)));
  // An object is not null, so it is held to ModelPackageReview, and an empty one fails at the
  // missing dormant.
  EXPECT_EQ(check_answer(review, json::Value(json::Object{})).error().message,
            "The answer of pick_model_bundle breaks its record: answer.dormant is missing: ModelPackageReview "
            "declares it.");
}

TEST(AnswerCheck, HoldsAnEventToItsPayloadAndTheShellRefusesOneThatBreaksIt) {
  // Payloads are passed as JSON text, unlike the parsed values check_answer takes, so a plain
  // string payload needs its own quotes inside the raw literal.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"close-blocked", R"("A model install or removal is still finishing.")"},
      {"visual-privacy-changed", R"({"enabled":false,"schemaVersion":1})"},
      {"lora-conversion-progress",
       R"({"completed":105,"label":"Converting factor groups","percent":40,"schemaVersion":1,"stage":"convert-factors","total":210})"},
  };
  for (const auto& [event, payload] : good) EXPECT_TRUE(check_event(event, payload)) << event;
  // Three ways to fail: a value of the wrong kind, a missing member and a name outside the event
  // table. The last has no record to be held to, so its message names only the event.
  const std::vector<std::tuple<std::string, std::string, std::string>> bad = {
      {"close-blocked", "3", "The payload of close-blocked breaks its record: payload is integer `3`, not a string."},
      {"visual-privacy-changed", R"({"schemaVersion":1})",
       "The payload of visual-privacy-changed breaks its record: payload.enabled is missing: VisualPrivacyChange declares it."},
      {"window-moved", "{}", "The event window-moved is not in the event table."},
  };
  for (const auto& [event, payload, error] : bad) {
    const Status checked = check_event(event, payload);
    EXPECT_EQ(checked ? std::string() : checked.error().message, error) << event;
  }

  FakeShell shell;
  EXPECT_FALSE(shell.emit("visual-privacy-changed", R"({"schemaVersion":1})"));
  EXPECT_TRUE(shell.emit("visual-privacy-changed", R"({"enabled":true,"schemaVersion":1})"));
  // Two emissions but one entry: the refused one must not be recorded. The assertion stops the
  // test here on any other count, since the next line reads element 0.
  ASSERT_EQ(shell.emitted().size(), 1u);
  EXPECT_EQ(shell.emitted()[0].payload_json, R"({"enabled":true,"schemaVersion":1})");
}

}  // namespace
}  // namespace qor::testhooks
