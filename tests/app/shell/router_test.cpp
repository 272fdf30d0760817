/*
 * Follows a command from its name and JSON arguments to the reply the page receives: window check,
 * name lookup, argument extraction, the body, the check of its answer where that is switched on,
 * and the responder. The tests mostly install small bodies in a fake shell's router, call `invoke`
 * and compare the exact payload, so the wording of refusals is part of what they fix. A body that
 * throws still yields a rejected reply, and some tests rely on that to see a misuse from outside.
 */
#include "app/shell/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::shell {
namespace {

using testhooks::FakeShell;

// The router's own paths take bodies whose answers keep to no record, so these shells send every
// answer unchecked; the check itself has a test of its own below.

// A body that answers with its arguments as the router extracted them, each read by its row.
Result<json::Value> echo(CallArgs& args) {
  json::Object out;
  for (const ArgShape& arg : args.shape().args) {
    // Injected arguments come from the shell, not the JSON, so they have no value to read here.
    if (!arg.injected) out.insert_or_assign(std::string(arg.key), args.value(arg));
  }
  return json::Value(std::move(out));
}

TEST(CommandTable, HoldsEveryCommandOnceWithTheSynchronousNineAndTheEightDialogs) {
  std::set<std::string> names;
  std::set<std::string> sync;
  std::set<std::string> guarded;
  for (const CommandShape& shape : command_table()) {
    // `insert` reports false in `second` when the name is already there, so a duplicate is caught
    // with its name before the total is compared.
    EXPECT_TRUE(names.insert(std::string(shape.name)).second) << shape.name;
    if (shape.mode == Mode::sync) sync.insert(std::string(shape.name));
    if (shape.guard == Guard::dialog) guarded.insert(std::string(shape.name));
  }
  // Adding a command to the table means changing this count, and the lists below too if it is
  // synchronous or carries the dialog guard.
  EXPECT_EQ(names.size(), 94u);
  EXPECT_EQ(sync, (std::set<std::string>{"set_ui_zoom", "set_visual_privacy", "open_log_folder", "write_clipboard_text",
                                          "get_model_install_status", "cancel_model_install",
                                          "cancel_runtime_operation", "get_runtime_operation_status",
                                          "revoke_video_media"}));
  EXPECT_EQ(guarded, (std::set<std::string>{"convert_lora_source", "export_support_bundle", "pick_and_upload_image",
                                             "pick_lora_bundle", "pick_lora_conversion_source", "pick_model_bundle",
                                             "pick_runtime_package", "pick_storage_folder"}));
}

TEST(Router, RefusesEveryWindowButMainBeforeAnyBodyRuns) {
  FakeShell shell;
  shell.accept_any_answers();
  std::atomic<int> calls = 0;
  ASSERT_TRUE(shell.router().install("set_visual_privacy", [&](CallArgs&) -> Result<json::Value> {
    ++calls;
    return json::Value(nullptr);
  }));
  // Near misses are included: `Main` and `main ` show that the label must match exactly, with no
  // case folding or trimming.
  for (std::string label : {"settings", "Main", "main ", ""}) {
    Reply reply = shell.invoke("set_visual_privacy", R"({"enabled":true})", label);
    EXPECT_FALSE(reply.ok) << label;
    EXPECT_EQ(reply.payload, "App commands are unavailable in this window.");
    // Unknown commands are refused the same way outside the main window.
    EXPECT_EQ(shell.invoke("nope", "{}", label).payload, "App commands are unavailable in this window.");
  }
  EXPECT_EQ(calls, 0);
  // The same call without a label goes out as main and runs the body, so the zero above is not due
  // to a body that could never run.
  EXPECT_TRUE(shell.invoke("set_visual_privacy", R"({"enabled":true})").ok);
  EXPECT_EQ(calls, 1);
}

TEST(Router, MatchesNamesExactly) {
  FakeShell shell;
  shell.accept_any_answers();
  // Case, spaces, hyphens and the empty name make each of these unknown; the reply repeats the
  // name as it was sent.
  for (std::string name : {"nope", "Get_Models", "get_models ", "GET_MODELS", "get-models", ""}) {
    Reply reply = shell.invoke(name, "{}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, "Command " + name + " not found");
  }
  // A name the table knows gets a different sentence when no body was installed, so callers can
  // tell it from a misspelt one.
  EXPECT_EQ(shell.invoke("get_models").payload, "This command is not included in this build.");
}

TEST(Router, NamesTheCommandsLeftWithoutABodyInTableOrder) {
  Router router;
  for (const CommandShape& shape : command_table()) {
    if (shape.name == "get_models" || shape.name == "get_runs") continue;
    ASSERT_TRUE(router.install(shape.name, &echo));
  }
  auto missing = router.check_every_command_has_a_body();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Commands of the table have no body: get_models, get_runs.");

  ASSERT_TRUE(router.install("get_runs", &echo));
  ASSERT_TRUE(router.install("get_models", &echo));
  EXPECT_TRUE(router.check_every_command_has_a_body());
}

struct ExtractionCase {
  // Must be unique and limited to letters, digits and underscores, as GoogleTest requires of
  // parameter names.
  std::string name;  // names the case in the test list
  std::string command;
  std::string args;
  std::string error;  // empty: accepted
};

class ArgumentExtraction : public ::testing::TestWithParam<ExtractionCase> {};

TEST_P(ArgumentExtraction, RefusesWithTheExtractionTextOrRunsTheBody) {
  const ExtractionCase& c = GetParam();
  FakeShell shell;
  shell.accept_any_answers();
  for (const CommandShape& shape : command_table()) ASSERT_TRUE(shell.router().install(shape.name, &echo));
  Reply reply = shell.invoke(c.command, c.args);
  if (c.error.empty()) {
    EXPECT_TRUE(reply.ok) << reply.payload;
  } else {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, c.error);
  }
}

// The index cases mark the edges of u32: 4294967295 is accepted and 4294967296 refused. Wording
// separates the reasons: -1 and 4294967296 are integers out of range, hence an invalid value,
// while 1.5 is an invalid type. A missing key is different from a null one: `request` accepts null
// and `folder` refuses it as a wrong type, but an absent `request` is reported as missing.
INSTANTIATE_TEST_SUITE_P(
    Router, ArgumentExtraction,
    ::testing::Values(
        ExtractionCase{"RunNextMissing", "queue_run_next", R"({"index":0})",
                       "invalid args `runNext` for command `queue_run_next`: command queue_run_next missing "
                       "required key runNext"},
        ExtractionCase{"EnabledGivenAsText", "set_visual_privacy", R"({"enabled":"true"})",
                       "invalid args `enabled` for command `set_visual_privacy`: invalid type: string \"true\", "
                       "expected a boolean"},
        // Arguments are checked in declared order: the first failure is the one reported.
        ExtractionCase{"FirstFailureInDeclaredOrder", "install_model_bundle", R"({"licenseAcknowledged":1})",
                       "invalid args `installId` for command `install_model_bundle`: command "
                       "install_model_bundle missing required key installId"},
        ExtractionCase{"NegativeIndex", "queue_run_next", R"({"index":-1,"runNext":true})",
                       "invalid args `index` for command `queue_run_next`: invalid value: integer `-1`, "
                       "expected u32"},
        ExtractionCase{"FractionalIndex", "queue_run_next", R"({"index":1.5,"runNext":true})",
                       "invalid args `index` for command `queue_run_next`: invalid type: floating point "
                       "`1.5`, expected u32"},
        ExtractionCase{"IndexAboveU32", "queue_run_next", R"({"index":4294967296,"runNext":true})",
                       "invalid args `index` for command `queue_run_next`: invalid value: integer "
                       "`4294967296`, expected u32"},
        ExtractionCase{"LargestIndexAccepted", "queue_run_next", R"({"index":4294967295,"runNext":false})", ""},
        ExtractionCase{"ScaleGivenAsText", "set_ui_zoom", R"({"scale":"1"})",
                       "invalid args `scale` for command `set_ui_zoom`: invalid type: string \"1\", expected f64"},
        ExtractionCase{"WholeNumberScaleAccepted", "set_ui_zoom", R"({"scale":1})", ""},
        ExtractionCase{"NullFolder", "get_style_history", R"({"folder":null})",
                       "invalid args `folder` for command `get_style_history`: invalid type: null, expected a "
                       "string"},
        ExtractionCase{"ModelsGivenAsText", "get_loras_for_models", R"({"models":"a"})",
                       "invalid args `models` for command `get_loras_for_models`: invalid type: string \"a\", "
                       "expected a sequence"},
        ExtractionCase{"ModelsHoldingANumber", "get_loras_for_models", R"({"models":["a",5]})",
                       "invalid args `models` for command `get_loras_for_models`: invalid type: integer `5`, "
                       "expected a string"},
        // Any JSON value passes as a request, null included; absent is still missing.
        ExtractionCase{"NullRequestAccepted", "start_generation", R"({"request":null})", ""},
        ExtractionCase{"RequestMissing", "start_generation", R"({"requests":{}})",
                       "invalid args `request` for command `start_generation`: command start_generation missing "
                       "required key request"},
        // The recovery id may be absent or null, but not of another type.
        ExtractionCase{"RecoveryIdAbsentAccepted", "install_lora_bundle",
                       R"({"reviewToken":"t","licenseAcknowledged":true,"deletePackageAfterInstall":false})", ""},
        ExtractionCase{"RecoveryIdOfAnotherType", "install_lora_bundle",
                       R"({"reviewToken":"t","licenseAcknowledged":true,"deletePackageAfterInstall":false,)"
                       R"("recoveryInstallationId":7})",
                       "invalid args `recoveryInstallationId` for command `install_lora_bundle`: invalid type: "
                       "integer `7`, expected a string"},
        // Arguments that are not an object hold no keys.
        ExtractionCase{"ArrayArgumentsHoldNoKeys", "cancel_queue_item", R"(["queueItemId"])",
                       "invalid args `queueItemId` for command `cancel_queue_item`: command cancel_queue_item "
                       "missing required key queueItemId"},
        ExtractionCase{"ArrayArgumentsForACommandWithoutKeys", "get_models", R"([1,2])", ""}),
    [](const ::testing::TestParamInfo<ExtractionCase>& info) { return info.param.name; });

TEST(Router, IgnoresExtraKeysAndUsesTheShellsInjectedValues) {
  FakeShell shell;
  shell.accept_any_answers();
  // A window of this name exists, so the `window` key in the JSON could pass for a valid choice if
  // the router read it.
  shell.add_window("other");
  std::string seen_label;
  double seen_scale = 0;
  // Naming the command as a template argument gives the body typed access: `window()` is the
  // calling window supplied by the shell and `number` reads the JSON value.
  ASSERT_TRUE(shell.router().install<"set_ui_zoom">([&](const Args<"set_ui_zoom">& args) -> Result<json::Value> {
    seen_label = args.window().label();
    seen_scale = args.number("scale");
    return json::Value(nullptr);
  }));
  Reply reply = shell.invoke("set_ui_zoom", R"({"scale":1.25,"window":"other","app":1,"extra":[1,2]})");
  EXPECT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, "null");
  EXPECT_EQ(seen_label, "main");
  EXPECT_EQ(seen_scale, 1.25);
}

TEST(Router, RunsSynchronousBodiesOnTheCallingThreadAndOthersOnWorkers) {
  FakeShell shell;
  shell.accept_any_answers();
  std::thread::id sync_thread, async_thread;
  ASSERT_TRUE(shell.router().install("open_log_folder", [&](CallArgs&) -> Result<json::Value> {
    sync_thread = std::this_thread::get_id();
    return json::Value(nullptr);
  }));
  ASSERT_TRUE(shell.router().install("get_models", [&](CallArgs&) -> Result<json::Value> {
    async_thread = std::this_thread::get_id();
    return json::Value(nullptr);
  }));
  // `invoke` returns with the reply, so the body has finished and its thread id can be read.
  EXPECT_TRUE(shell.invoke("open_log_folder").ok);
  EXPECT_TRUE(shell.invoke("get_models").ok);
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
  EXPECT_NE(async_thread, std::this_thread::get_id());
  // A default id would also differ from this thread, so this line is what proves that the worker
  // body ran.
  EXPECT_NE(async_thread, std::thread::id());
}

TEST(Router, AnswersWithTheBodysResultOrItsSentenceUnchanged) {
  FakeShell shell;
  shell.accept_any_answers();
  ASSERT_TRUE(shell.router().install("get_runs", [](CallArgs&) -> Result<json::Value> {
    json::Object o;
    // The quote inside the text must come out escaped, because a successful payload is JSON.
    o.insert_or_assign("runs", json::Array{json::Value("a\"b"), json::Value(2)});
    return json::Value(std::move(o));
  }));
  ASSERT_TRUE(shell.router().install("get_models", [](CallArgs&) -> Result<json::Value> {
    // A failure is passed on as plain text: its quotes arrive without escapes.
    return fail("Model not installed: the \"x\" model.");
  }));
  ASSERT_TRUE(shell.router().install("get_generation_status", [](CallArgs&) -> Result<json::Value> {
    // The exception must not escape the router; it becomes a rejection that names the command and
    // carries the `what()` text.
    throw std::runtime_error("boom");
  }));
  EXPECT_EQ(shell.invoke("get_runs").payload, R"({"runs":["a\"b",2]})");
  Reply failed = shell.invoke("get_models");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.payload, "Model not installed: the \"x\" model.");
  Reply thrown = shell.invoke("get_generation_status");
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.payload, "The command get_generation_status stopped unexpectedly: boom");
}

TEST(Router, RefusesAnAnswerThatBreaksItsCommandsRecordInATestBuild) {
  FakeShell shell;  // checks every answer
  // The body parses this at each call, so changing the string changes the answer without
  // installing another body.
  std::string answer;
  ASSERT_TRUE(shell.router().install("set_run_state", [&](CallArgs&) -> Result<json::Value> {
    return json::parse(answer).value();
  }));
  ASSERT_TRUE(shell.router().install("set_ui_zoom", [](CallArgs&) -> Result<json::Value> {
    // The record of this command is null, so even an empty object is refused.
    return json::Value(json::Object{});
  }));
  const std::string args = R"({"request":{"runId":"r","pinned":true}})";
  answer = R"({"ok":true,"runId":"r","pinned":true})";
  // The text is compared whole, so the members must also come back in the order they were written.
  EXPECT_EQ(shell.invoke("set_run_state", args).payload, answer);
  answer = R"({"ok":true,"runId":"r","pinned":true,"seriesId":"s"})";
  // Extra members break the record as much as missing ones; the reply gives the path of the
  // offending member.
  Reply undeclared = shell.invoke("set_run_state", args);
  EXPECT_FALSE(undeclared.ok);
  EXPECT_EQ(undeclared.payload,
            "The answer of set_run_state breaks its record: answer.seriesId is a member that RunStateSaved does "
            "not declare.");
  answer = R"({"ok":true,"runId":"r"})";
  EXPECT_EQ(shell.invoke("set_run_state", args).payload,
            "The answer of set_run_state breaks its record: answer.pinned is missing: RunStateSaved declares it.");
  // A synchronous body is held to its record the same way.
  EXPECT_EQ(shell.invoke("set_ui_zoom", R"({"scale":1})").payload,
            "The answer of set_ui_zoom breaks its record: answer is map, not null.");
}

TEST(Router, AsynchronousCallsRunConcurrently) {
  FakeShell shell;
  shell.accept_any_answers();
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  ASSERT_TRUE(shell.router().install("get_runs", [&](CallArgs&) -> Result<json::Value> {
    // Each body raises `most` to the highest number of calls inside at once, then waits up to 200
    // times 10 ms, about two seconds. A serial router therefore fails the final comparison with a
    // peak of 1 instead of hanging.
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Waits until a second call is inside too (or gives up), so a serial router is caught.
    for (int i = 0; i < 200 && most.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --inside;
    return json::Value(nullptr);
  }));
  // `invoke` blocks its caller, so the second call needs a thread of its own.
  std::thread other([&] { EXPECT_TRUE(shell.invoke("get_runs").ok); });
  EXPECT_TRUE(shell.invoke("get_runs").ok);
  other.join();
  EXPECT_EQ(most.load(), 2);
}

TEST(Router, ABodyReadsOnlyTheArgumentsOfItsOwnCommand) {
  FakeShell shell;
  shell.accept_any_answers();
  // Installed under another command's name, a typed body refuses the call it is handed.
  ASSERT_TRUE(shell.router().install("get_archive_history", [](CallArgs& call) -> Result<json::Value> {
    // Building `Args` for another command throws, although the JSON does hold a `folder`; the
    // router turns the throw into the reply checked below.
    return json::Value(Args<"get_style_history">(call).string("folder"));
  }));
  Reply refused = shell.invoke("get_archive_history", R"({"folder":"a"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload,
            "The command get_archive_history stopped unexpectedly: the arguments of get_archive_history were read as "
            "those of get_style_history");
  // Read by row, an argument of another command is refused the same way.
  ASSERT_TRUE(shell.router().install("get_recent_image", [](CallArgs& call) -> Result<json::Value> {
    // Row 0 of get_style_history is `folder`. The lookup goes by the command's own declarations,
    // so a foreign row throws instead of reading as empty.
    return call.value(declared_command<"get_style_history">().args[0]);
  }));
  Reply foreign = shell.invoke("get_recent_image", R"({"name":"a.png"})");
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.payload,
            "The command get_recent_image stopped unexpectedly: command get_recent_image declares no argument folder");
  // An optional argument that was left out reads as none.
  ASSERT_TRUE(shell.router().install<"install_lora_bundle">([](const Args<"install_lora_bundle">& args) -> Result<json::Value> {
    // Leaving the key out is accepted during extraction, so the body must expect an empty optional
    // and choose its own fallback, here `none`.
    return json::Value(args.optional_string("recoveryInstallationId").value_or("none"));
  }));
  EXPECT_EQ(shell.invoke("install_lora_bundle", R"({"reviewToken":"t","licenseAcknowledged":true,)"
                                                R"("deletePackageAfterInstall":false})")
                .payload,
            R"("none")");
}

TEST(Router, InstallsOnlyCommandsOfTheTable) {
  Router router;
  // A valid body under an unknown name is refused, and so is a known name without a body; the last
  // line repeats that name with a body to show the name itself was fine.
  EXPECT_FALSE(router.install("get_everything", &command_not_available));
  EXPECT_FALSE(router.install("get_models", nullptr));
  EXPECT_TRUE(router.install("get_models", &command_not_available));
}

TEST(Responder, AnswersOnceAndNeverLeavesTheCallerWaiting) {
  std::vector<Reply> replies;
  {
    // The block ends the responder's life before the replies are counted, so an extra reply from
    // its destructor would show.
    Responder responder([&](Reply r) { replies.push_back(std::move(r)); });
    responder.resolve("1");
    // Ignored, since `resolve` has already used up the single answer.
    responder.reject("late");
  }
  { Responder dropped([&](Reply r) { replies.push_back(std::move(r)); }); }
  // One reply from each responder: `1` from the first, and from the one dropped unanswered a
  // rejection sent as it is destroyed.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].ok);
  EXPECT_EQ(replies[0].payload, "1");
  EXPECT_FALSE(replies[1].ok);
  EXPECT_EQ(replies[1].payload, "The command ended without an answer.");
}

}  // namespace
}  // namespace qor::app::shell
