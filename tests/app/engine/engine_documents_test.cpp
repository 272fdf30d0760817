// The engine documents a runtime change reads: the runtimes installed models need, the idle check
// of the generation queue, and the guard that probes the engine's port first.
#include "app/engine/engine_documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/engine/test_servers.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/stand_in_engine.hpp"

namespace qor::app::engine {
namespace {

// The expected header value in the guard test; contact_on hands out this same constant, so a guard
// that sent any other credential would fail the last check there.
constexpr const char* kDocumentsToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// One row of either table below. The document has to be well-formed JSON even when its content is
// wrong, because both parameterised tests parse it before they call the code under test.
struct DocumentCase {
  // Becomes the GoogleTest parameter name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string document;
  std::string expected;  // the result as compact JSON, or the error text
};

// Folds success and failure into one string so that a row needs a single expected text. A result
// that succeeds where an error was due then shows its JSON in the failure message. The comparison
// is textual, so member order and spacing of the compact form matter.
std::string outcome(const Result<json::Value>& result) {
  return result ? json::to_compact(*result) : result.error().message;
}

// A Status carries no value to print, so success reads as the fixed word "ok".
std::string outcome(const Status& result) { return result ? "ok" : result.error().message; }

// The arguments are raw JSON fragments, pasted in without quoting, which lets a row put a wrong
// type in one place: "1" yields the number 1 as the installed state, and "\"core\"" yields a
// string where an object belongs.
std::string model(std::string_view installed, std::string_view capability, std::string_view dependencies) {
  return R"({"installed":)" + std::string(installed) + R"(,"runtimeCapability":)" + std::string(capability) +
         R"(,"runtimeDependencies":)" + std::string(dependencies) + "}";
}

// Numbered keys keep the records distinct, so the object really has count members. With a count of
// 2 the text is {"models":{"m0":R,"m1":R}}, where R is the record.
std::string models_of(std::size_t count, const std::string& record) {
  std::string text = R"({"models":{)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ",";
    text += "\"m" + std::to_string(i) + "\":" + record;
  }
  return text + "}}";
}

// Lists the entries in numeric order, d0, d1, d2 and so on, which stops being byte order once the
// count passes 10. The parser therefore has to sort to match protected_dependencies.
std::string dependencies_of(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ",";
    text += R"({"id":"d)" + std::to_string(i) + R"(","version":"1"})";
  }
  return text + "]";
}

// What dependencies_of(count) protects: the same entries in byte order of their ids.
std::string protected_dependencies(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back("d" + std::to_string(i));
  // String order puts d10 to d15 between d1 and d2, so for 16 entries the result runs d0, d1, d10,
  // ..., d15, d2, ..., d9.
  std::sort(ids.begin(), ids.end());
  std::string text = "[";
  for (const std::string& id : ids) {
    // The text starts as the single character "[", so a longer text means an entry was already
    // written and a comma is due.
    if (text.size() > 1) text += ",";
    text += R"({"id":")" + id + R"(","version":"1"})";
  }
  return text + "]";
}

// These two serve both as a model's requirement and as a dependency in the sharing row, which
// shows that the two sources end up in one list.
const std::string kCore = R"({"id":"qor-service-core","version":"1"})";
const std::string kTorch = R"({"id":"qor-torch-media","version":"2"})";

// Most refusal rows break one thing in an otherwise acceptable registry, so the message tells
// which check fired. The limits are tested from both sides: 4096 models and 16 dependencies pass,
// while 4097 and 17 fail.
std::vector<DocumentCase> registry_cases() {
  // An installed model that needs nothing, so 4096 copies of it give an empty list and only the
  // model count is under test.
  const std::string plain = model("true", "null", "[]");
  // Some rows depend on order. In RecordsAreCheckedInKeyOrder both records are bad and "b" is
  // written first, yet the error expected is that of "a". In the sharing row the core runtime is
  // needed twice and listed once, the runtime of the uninstalled model is left out, and "A" sorts
  // before "q" by byte value. Versions sort as text too, so "10" comes before "2".
  // RequirementWithoutVersion has two members like a valid requirement, so counting members alone
  // would not give its message.
  return {
      {"NoModelsMember", R"({"model":{}})", "The engine returned an invalid model registry."},
      {"ModelsNotAnObject", R"({"models":[]})", "The engine returned an invalid model registry."},
      {"NotAnObject", "[1]", "The engine returned an invalid model registry."},
      {"FourThousandNinetySixModelsPass", models_of(4096, plain), "[]"},
      {"FourThousandNinetySevenModelsFail", models_of(4097, plain), "The engine model registry exceeded its safety limit."},
      {"RecordNotAnObject", R"({"models":{"a":[]}})", "The engine returned an invalid model record."},
      {"InstalledMissing", R"({"models":{"a":{"runtimeCapability":null,"runtimeDependencies":[]}}})",
       "The engine model record is missing its installed state."},
      {"InstalledNotABoolean", R"({"models":{"a":)" + model("1", "null", "[]") + "}}",
       "The engine model record is missing its installed state."},
      {"CapabilityMissing", R"({"models":{"a":{"installed":true,"runtimeDependencies":[]}}})",
       "The engine model record is missing its runtime requirement."},
      {"DependenciesMissing", R"({"models":{"a":{"installed":true,"runtimeCapability":null}}})",
       "The engine model record is missing its runtime dependencies."},
      {"DependenciesNotAnArray", R"({"models":{"a":)" + model("true", "null", "{}") + "}}",
       "The engine model record is missing its runtime dependencies."},
      {"SixteenDependenciesPass", R"({"models":{"a":)" + model("true", "null", dependencies_of(16)) + "}}",
       protected_dependencies(16)},
      {"SeventeenDependenciesFail", R"({"models":{"a":)" + model("true", "null", dependencies_of(17)) + "}}",
       "The engine model runtime dependency list exceeded its safety limit."},
      {"RequirementNotAnObject", R"({"models":{"a":)" + model("true", "\"core\"", "[]") + "}}",
       "The engine returned an invalid runtime requirement."},
      {"RequirementWithAnExtraMember",
       R"({"models":{"a":)" + model("true", R"({"id":"qor-service-core","version":"1","extra":true})", "[]") + "}}",
       "The engine runtime requirement has unexpected fields."},
      {"RequirementWithoutVersion", R"({"models":{"a":)" + model("true", R"({"id":"x","name":"1"})", "[]") + "}}",
       "The engine runtime requirement has unexpected fields."},
      {"RequirementIdNotText", R"({"models":{"a":)" + model("true", R"({"id":1,"version":"1"})", "[]") + "}}",
       "The engine runtime requirement ID is missing."},
      {"RequirementVersionNotText", R"({"models":{"a":)" + model("true", R"({"id":"x","version":1})", "[]") + "}}",
       "The engine runtime requirement version is missing."},
      {"RequirementVersionWithABlank",
       R"({"models":{"a":)" + model("true", R"({"id":"qor-service-core","version":"1 0"})", "[]") + "}}",
       "The engine returned an invalid runtime requirement version."},
      {"RequirementIdEmpty", R"({"models":{"a":)" + model("true", R"({"id":"","version":"1"})", "[]") + "}}",
       "The engine returned an invalid runtime requirement ID."},
      {"RequirementIdOf129Characters",
       R"({"models":{"a":)" + model("true", R"({"id":")" + std::string(129, 'a') + R"(","version":"1"})", "[]") + "}}",
       "The engine returned an invalid runtime requirement ID."},
      {"ADependencyIsCheckedLikeTheRequirement",
       R"({"models":{"a":)" + model("true", "null", R"([{"id":"ok","version":"1"},{"id":"a/b","version":"1"}])") + "}}",
       "The engine returned an invalid runtime requirement ID."},
      {"NotInstalledRecordsAreStillChecked",
       R"({"models":{"a":)" + model("false", R"({"id":"x"})", "[]") + "}}",
       "The engine runtime requirement has unexpected fields."},
      {"RecordsAreCheckedInKeyOrder",
       R"({"models":{"b":)" + model("true", "7", "[]") + R"(,"a":)" + model("true", "null", "{}") + "}}",
       "The engine model record is missing its runtime dependencies."},
      {"SharedRuntimesAreProtectedOnceAndInOrder",
       R"({"models":{"z":)" + model("true", kTorch, "[" + kCore + "]") + R"(,"y":)" + model("true", kCore, "[]") +
           R"(,"x":)" + model("false", R"({"id":"only-uninstalled","version":"1"})", "[]") +
           R"(,"w":)" + model("true", R"({"id":"qor-torch-media","version":"10"})", R"([{"id":"A+b._-","version":"1"}])") +
           "}}",
       R"([{"id":"A+b._-","version":"1"},{"id":"qor-service-core","version":"1"},)"
       R"({"id":"qor-torch-media","version":"10"},{"id":"qor-torch-media","version":"2"}])"},
  };
}

class EngineDocumentsRegistryTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(EngineDocumentsRegistryTest, ProtectsWhatInstalledModelsNeedOrRefusesTheRegistry) {
  const DocumentCase& row = GetParam();
  auto document = json::parse(row.document);
  // Stops at a row whose JSON is malformed, so a typing slip in the table is not mistaken for a
  // refusal by the registry parser.
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(outcome(parse_engine_model_registry(*document)), row.expected);
}

// The generator must return rows with distinct names, since the lambda uses each name as the
// test's suffix.
INSTANTIATE_TEST_SUITE_P(Registry, EngineDocumentsRegistryTest, ::testing::ValuesIn(registry_cases()),
                         [](const ::testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

// The rows follow the order of the checks: the overall status, then workerActive, then queueItems.
// StatusNotText has neither of the later members and still expects the status message.
std::vector<DocumentCase> idle_cases() {
  // The same word can count differently by place: "idle" is accepted as the overall status but
  // refused as the status of a queue item, where "failed" and "cancelled" pass. An overall status
  // of "complete", "failed" or "cancelled" also gets past the first check, as the rows that fail
  // later show.
  return {
      {"NotAnObject", "[]", "The engine returned an invalid generation status."},
      {"StatusMissing", R"({"workerActive":false,"queueItems":[]})", "The engine generation status is missing."},
      {"StatusNotText", R"({"status":1})", "The engine generation status is missing."},
      {"Running", R"({"status":"running","workerActive":false,"queueItems":[]})",
       "Runtime changes require an idle generation queue. Current status: running."},
      {"WorkerActiveMissing", R"({"status":"idle","queueItems":[]})", "The engine worker status is missing."},
      {"WorkerActiveNotABoolean", R"({"status":"idle","workerActive":"no","queueItems":[]})",
       "The engine worker status is missing."},
      {"WorkerActive", R"({"status":"complete","workerActive":true,"queueItems":[]})",
       "Runtime changes require the generation worker to stop."},
      {"QueueMissing", R"({"status":"failed","workerActive":false})", "The engine queue status is missing."},
      {"QueueNotAnArray", R"({"status":"failed","workerActive":false,"queueItems":{}})",
       "The engine queue status is missing."},
      {"QueueItemWithoutStatus", R"({"status":"idle","workerActive":false,"queueItems":[{"state":"queued"}]})",
       "The engine returned an invalid queued model status."},
      {"QueueItemQueued",
       R"({"status":"cancelled","workerActive":false,"queueItems":[{"status":"complete"},{"status":"queued"}]})",
       "Runtime changes require every queued model to finish or be cancelled."},
      {"QueueItemIdleIsNotFinished", R"({"status":"idle","workerActive":false,"queueItems":[{"status":"idle"}]})",
       "Runtime changes require every queued model to finish or be cancelled."},
      {"EmptyQueuePasses", R"({"status":"idle","workerActive":false,"queueItems":[]})", "ok"},
      {"FinishedQueuePasses",
       R"({"status":"complete","workerActive":false,"queueItems":[{"status":"failed"},{"status":"cancelled"}]})",
       "ok"},
  };
}

class EngineDocumentsIdleTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(EngineDocumentsIdleTest, RuntimeChangesWaitForAnIdleQueue) {
  auto document = json::parse(GetParam().document);
  ASSERT_TRUE(document) << document.error().message;
  // The check returns a Status, so the second overload of outcome applies and a pass reads "ok".
  EXPECT_EQ(outcome(check_engine_idle_for_runtime_change(*document)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(IdleCheck, EngineDocumentsIdleTest, ::testing::ValuesIn(idle_cases()),
                         [](const ::testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

// The credential is supplied through a callback that can report failure. This one always succeeds,
// so the guard test covers only contacts whose credential is available.
EngineContact contact_on(std::uint16_t port) {
  return EngineContact{port, []() -> Result<std::string> { return std::string(kDocumentsToken); }};
}

std::uint16_t port_of(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// Walks the guard through its outcomes: nothing listening, a listener that does not answer, a
// foreign application, a busy engine and finally an idle one.
TEST(EngineDocumentsGuard, DecidesFromTheStatusAndThePort) {
  // No engine and a free port: nothing can be using the runtimes.
  EXPECT_EQ(outcome(guard_runtime_change(contact_on(test::free_port()))), "ok");

  // A port that takes connections but never answers the status.
  forge::LoopbackSocket silent(true);
  EXPECT_EQ(outcome(guard_runtime_change(contact_on(silent.port()))),
            "Port " + std::to_string(silent.port()) +
                " is active but the authenticated app engine could not be inspected. Runtime files remain unchanged.");

  // Declared before the engine, so it is destroyed after it and the handler's reference stays
  // valid. Apart from its application ID this document describes an idle engine, so the identity
  // alone must cause the refusal.
  std::string status = R"({"application":"com.example.other","status":"idle","workerActive":false,"queueItems":[]})";
  forge::ForgedEngine engine;
  // Capturing by reference lets the later assignments change the answer without a new route.
  // Change the text only between guard calls, since httplib runs handlers on its own threads.
  engine.server().Get("/api/status", [&status](const httplib::Request&, httplib::Response& res) {
    res.set_content(status, "application/json");
  });
  const std::uint16_t port = port_of(engine.base());
  EXPECT_EQ(outcome(guard_runtime_change(contact_on(port))),
            "Port " + std::to_string(port) + " is used by another application, so runtime files cannot be changed.");
  // With the right application ID the guard goes on to the idle check, whose message comes back
  // unchanged. The missing queueItems does not matter because the status is refused first.
  status = R"({"application":"com.tessaline.qorvane.standalone","status":"running","workerActive":true})";
  EXPECT_EQ(outcome(guard_runtime_change(contact_on(port))),
            "Runtime changes require an idle generation queue. Current status: running.");
  status = R"({"application":"com.tessaline.qorvane.standalone","status":"idle","workerActive":false,"queueItems":[]})";
  EXPECT_EQ(outcome(guard_runtime_change(contact_on(port))), "ok");
  // The probe carried the credential.
  EXPECT_EQ(engine.seen().back().header("X-Qor-Session"), kDocumentsToken);
}

}  // namespace
}  // namespace qor::app::engine
