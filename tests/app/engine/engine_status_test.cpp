/*
 * Checks how the app judges an engine that is already running, using only the JSON status it
 * reports. Each test takes a status that would be accepted, changes one or two members and expects
 * a single judgement to flip: compatible or not, same build or not, idle or not, same runtime
 * selection or not. The later tests also encode a runtime catalog and compare it with the
 * selection part of such a status. Throughout, a missing member, a JSON null and a value of the
 * wrong type are treated as separate cases.
 */
#include "app/engine/engine_status.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/engine/runtime_catalog.hpp"
#include "core/json_reader.hpp"

namespace qor::app::engine {
namespace {

// Stands for a build id: 64 characters, all of them valid hexadecimal digits.
const std::string kBuild(64, 'a');

// Builds the full capability list as JSON text, leaving out the one named by drop; with the
// default argument the list stays complete.
std::string capabilities_json(std::string_view drop = "") {
  std::string out = "[";
  for (std::string_view c :
       {"archive-finalized-v1", "clear-queue-v1", "engine-build-identity-v1", "external-runtime-selection-v1",
        "fifo-batch-queue-v1", "image-review-v1", "idle-shutdown-v1", "long-analysis-v1", "model-timing-baseline-v1",
        "queue-exact-retry-v1", "queue-item-cancel-v1", "resource-aware-scheduler-v1", "runtime-requirements-v1",
        "session-auth-v1", "signed-lora-v1", "signed-lora-v2", "video-media-v1"}) {
    if (c == drop) continue;
    // The size is 1 while only the bracket is there, so no comma comes first even when the first
    // capability is the dropped one.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(c) + "\"";
  }
  return out + "]";
}

// A valid idle status of this build with the members replaced (or, with a null text, removed).
json::Value status_with(std::initializer_list<std::pair<std::string, const char*>> changes) {
  auto base = json::parse(R"({"application":"com.tessaline.qorvane.standalone","apiVersion":6,"surface":"desktop",)"
                          R"("status":"idle","engineBuildId":")" + kBuild + R"(","workerActive":false,"queueItems":[],)"
                          R"("runtimeSelection":{"fingerprint":"no-external-runtime-v1","registryGeneration":null},)"
                          R"("capabilities":)" + capabilities_json() + "}");
  json::Object out;
  for (const auto& member : *base->if_object()) out.push_back(member.key, member.value);
  // Each change copies all other members and appends the new one, so a replaced member ends up
  // last. A null pointer removes the member, while the text "null" stores a JSON null. Other texts
  // must be valid JSON, since the parse result is used unchecked; a string therefore needs its own
  // quotes.
  for (const auto& [key, text] : changes) {
    json::Object kept;
    for (auto& member : out) {
      if (member.key != key) kept.push_back(member.key, member.value);
    }
    if (text) kept.push_back(key, *json::parse(text));
    out = std::move(kept);
  }
  return json::Value(std::move(out));
}

TEST(EngineStatusTest, ValidationAcceptsOnlyThisApplicationsCurrentApi) {
  EXPECT_TRUE(validate_engine_status(status_with({})));
  struct Case {
    const char* key;
    const char* value;
  };
  // Named rather than built in place, because Case stores only a pointer and the text must outlive
  // the loop.
  const std::string missing_one = capabilities_json("video-media-v1");
  // The version must be the integer 6: 6.0, the string "6" and 5 all fail. A status of blanks
  // fails like one of the wrong type, and lacking a single capability is enough to be refused.
  for (const Case& c : {Case{"application", R"("com.example.other")"}, Case{"application", nullptr},
                        Case{"apiVersion", "6.0"}, Case{"apiVersion", R"("6")"}, Case{"apiVersion", "5"},
                        Case{"apiVersion", nullptr}, Case{"surface", R"("web")"}, Case{"status", R"("  ")"},
                        Case{"status", "1"}, Case{"capabilities", "[]"},
                        Case{"capabilities", missing_one.c_str()}}) {
    EXPECT_FALSE(validate_engine_status(status_with({{c.key, c.value}}))) << c.key << " " << (c.value ? c.value : "-");
  }
}

TEST(EngineStatusTest, BuildIdMatchesIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(engine_build_id_matches(status_with({}), kBuild));
  EXPECT_TRUE(engine_build_id_matches(status_with({{"engineBuildId", ("\"" + std::string(64, 'A') + "\"").c_str()}}),
                                      kBuild));
  EXPECT_FALSE(engine_build_id_matches(status_with({}), std::string(64, 'b')));
  // The first 63 characters agree, so this fails only because the lengths differ.
  EXPECT_FALSE(engine_build_id_matches(status_with({}), std::string(63, 'a')));
  EXPECT_FALSE(engine_build_id_matches(status_with({{"engineBuildId", nullptr}}), kBuild));
  // Both sides are equal here, yet 'g' is no hexadecimal digit, so equality alone is not a match.
  std::string not_hex(64, 'g');
  EXPECT_FALSE(engine_build_id_matches(status_with({{"engineBuildId", ("\"" + not_hex + "\"").c_str()}}), not_hex));
}

TEST(EngineStatusTest, IdleNeedsAnIdleStateNoWorkerAndOnlyFinishedQueueItems) {
  // A missing workerActive does not block idleness, nor does the string "yes" below; JSON true
  // does.
  EXPECT_TRUE(engine_is_idle(status_with({{"workerActive", nullptr}})));
  EXPECT_TRUE(engine_is_idle(status_with({{"status", R"("cancelled")"}, {"workerActive", R"("yes")"}})));
  EXPECT_TRUE(engine_is_idle(status_with({{"queueItems", R"([{"status":"complete"},{"status":"failed"}])"}})));
  EXPECT_FALSE(engine_is_idle(status_with({{"status", R"("running")"}})));
  EXPECT_FALSE(engine_is_idle(status_with({{"workerActive", "true"}})));
  // An item must have a finished status such as complete or failed. "idle" counts for the engine
  // as a whole but not for an item, and an item without a status or a missing queue also means not
  // idle.
  EXPECT_FALSE(engine_is_idle(status_with({{"queueItems", R"([{"status":"idle"}])"}})));
  EXPECT_FALSE(engine_is_idle(status_with({{"queueItems", R"([{"status":"queued"}])"}})));
  EXPECT_FALSE(engine_is_idle(status_with({{"queueItems", R"([{}])"}})));
  EXPECT_FALSE(engine_is_idle(status_with({{"queueItems", nullptr}})));

  // This needs just the one capability, so a list that full validation would refuse still passes.
  EXPECT_TRUE(engine_supports_idle_shutdown(status_with({{"capabilities", R"(["idle-shutdown-v1"])"}})));
  const std::string without_idle_shutdown = capabilities_json("idle-shutdown-v1");
  EXPECT_FALSE(engine_supports_idle_shutdown(status_with({{"capabilities", without_idle_shutdown.c_str()}})));
}

TEST(EngineStatusTest, StaleMessageWritesTheApiVersionAsJson) {
  const char* tail = "). Finish or cancel its queue, then restart the app.";
  const std::string lead = "A stale or incompatible AI Qor Studio engine is still active (API ";
  // The version is shown as JSON text, so the string "6" keeps its quotes and differs visibly from
  // the number. A null prints as null, and only a missing member prints as unknown.
  EXPECT_EQ(stale_engine_message(status_with({{"apiVersion", "5"}})), lead + "5" + tail);
  EXPECT_EQ(stale_engine_message(status_with({{"apiVersion", R"("6")"}})), lead + "\"6\"" + tail);
  EXPECT_EQ(stale_engine_message(status_with({{"apiVersion", "null"}})), lead + "null" + tail);
  EXPECT_EQ(stale_engine_message(status_with({{"apiVersion", nullptr}})), lead + "unknown" + tail);
}

TEST(RuntimeCatalogTest, EncodesTheSelectionAndMatchesItBack) {
  RuntimeLaunchCatalog empty;
  // The expected text is compared byte for byte, so the sorted key order and the explicit null for
  // an unset generation are part of the format.
  EXPECT_EQ(*encode_runtime_selection(empty),
            R"({"capabilities":{},"fingerprint":"no-external-runtime-v1","format":"qor-runtime-selection",)"
            R"("formatVersion":2,"registryGeneration":null,"schedulerFingerprint":""})");
  RuntimeLaunchCatalog catalog;
  catalog.registry_generation = 12;
  catalog.fingerprint = std::string(64, 'c');
  catalog.providers["qor-service-core@1"] = "/r/svc/python";
  // A path may hold bytes that are not UTF-8. The byte FF cannot stand in JSON text, so the
  // encoder must write the replacement character U+FFFD, which is EF BF BD.
  catalog.providers["qor-torch-media@1"] = "/r/\xff/python";
  // The lookup takes the name without its "@1" suffix, although the catalog key carries it.
  EXPECT_EQ(*find_capability_provider(catalog, "qor-service-core"), "/r/svc/python");
  EXPECT_FALSE(find_capability_provider(catalog, "qor-other"));
  EXPECT_NE(encode_runtime_selection(catalog)->find(R"("qor-torch-media@1":"/r/)" "\xEF\xBF\xBD" R"(/python")"),
            std::string::npos);

  auto status = [](std::string selection) { return *json::parse(R"({"runtimeSelection":)" + selection + "}"); };
  std::string fp = "\"" + catalog.fingerprint + "\"";
  EXPECT_TRUE(engine_selection_matches(catalog, status(R"({"fingerprint":)" + fp + R"(,"registryGeneration":12})")));
  // The generation must be the integer 12; an equal value written as 12.0 or as a string does not
  // match.
  for (const char* generation : {"12.0", R"("12")", "13", "null"}) {
    EXPECT_FALSE(engine_selection_matches(
        catalog, status(R"({"fingerprint":)" + fp + R"(,"registryGeneration":)" + generation + "}")))
        << generation;
  }
  EXPECT_FALSE(engine_selection_matches(catalog, status(R"({"fingerprint":)" + fp + "}")));
  EXPECT_TRUE(engine_selection_matches(
      empty, status(R"({"fingerprint":"no-external-runtime-v1","registryGeneration":null})")));
  // A catalog without a generation matches an explicit null, not a missing member.
  EXPECT_FALSE(engine_selection_matches(empty, status(R"({"fingerprint":"no-external-runtime-v1"})")));
}

TEST(RuntimeCatalogTest, OnlyAFullRuntimeSelectionWithTheExactFingerprintMatches) {
  RuntimeLaunchCatalog catalog;
  catalog.fingerprint = std::string(64, 'c');
  // Unlike the build id, the fingerprint is compared with case: 64 times 'C' does not match 64
  // times 'c'.
  const std::string upper(64, 'C');
  for (const char* text : {R"({})", R"({"runtimeSelection":{}})", R"({"runtimeSelection":[]})", R"([])",
                           R"({"runtimeSelection":{"fingerprint":null,"registryGeneration":null}})"}) {
    EXPECT_FALSE(engine_selection_matches(catalog, *json::parse(text))) << text;
  }
  EXPECT_FALSE(engine_selection_matches(
      catalog, *json::parse(R"({"runtimeSelection":{"fingerprint":")" + upper + R"(","registryGeneration":null}})")));
  EXPECT_TRUE(engine_selection_matches(
      catalog, *json::parse(R"({"runtimeSelection":{"fingerprint":")" + catalog.fingerprint +
                            R"(","registryGeneration":null}})")));
}

}  // namespace
}  // namespace qor::app::engine
