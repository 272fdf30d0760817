// The merged catalog of the two stores: the merge rules, the cache and how a list or a baseline
// request is answered from it, the restart checkpoint around it, and the start-up warm-up.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/catalog_merge.hpp"
#include "broker/dispatch.hpp"
#include "broker/runtime_catalog.hpp"
#include "broker_fixture.hpp"
#include "memory_stream.hpp"
#include "platform/files/change_fence.hpp"

namespace qor::broker {
namespace {

using test::BrokerFixture;

// ---- The merge ----

json::Object entry_with_id(std::string id) {
  // The entry carries nothing but the id. The merge accepts such bare entries, so a case can fill
  // a catalog without describing real runtimes.
  json::Object entry;
  entry.push_back("runtimeId", std::move(id));
  return entry;
}

// Hands back a reference into the catalog, so edits through it change the catalog itself. The
// catalog must still hold a runtimes array, because neither lookup is checked.
json::Array& catalog_runtimes(json::Object& catalog) { return *catalog.find("runtimes")->if_array(); }

// One row of the merge table. The edit changes two sound catalogs in place, and the error is
// compared as whole text, so rewording a merge message means rewording its row.
struct MergeCase {
  const char* name;
  std::function<void(json::Object& system, json::Object& writable)> edit;
  std::string error;  // empty: the merge succeeds
};

// Turns the rows into separate tests, so a failing rule shows up under its own name and does not
// stop the others.
class MergeRules : public ::testing::TestWithParam<MergeCase> {};

// Both catalogs are built afresh and are sound before the edit runs, so whatever the merge refuses
// comes from that row's edit alone.
TEST_P(MergeRules, RefuseWhatTheyMust) {
  json::Object system = test::full_catalog();
  json::Object writable = test::writable_catalog();
  GetParam().edit(system, writable);
  auto merged = merge_runtime_catalogs(system, writable, test::pinned());
  if (GetParam().error.empty()) {
    EXPECT_TRUE(merged) << merged.error().message;
  } else {
    // Fatal on purpose: reading the error is meaningful only after the merge has failed.
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message, GetParam().error);
  }
}

// Rows sit on both sides of a rule. The text "true" is not the boolean the completeness flag
// needs, a system error made of blanks counts as none, and a missing issues member is refused just
// like a filled one. GoogleTest builds test names from the row names, so these must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    RuntimeCatalog, MergeRules,
    ::testing::Values(
        MergeCase{"BothSound", [](json::Object&, json::Object&) {}, ""},
        MergeCase{"ASystemStoreWithoutABaselineRuntime",
                  [](json::Object& s, json::Object&) { catalog_runtimes(s).pop_back(); },
                  "the mounted system runtime catalog does not match the pinned baseline"},
        MergeCase{"AnIncompleteWritableCatalog",
                  [](json::Object&, json::Object& w) { w.insert_or_assign("catalogComplete", "true"); },
                  "optional runtime catalog is incomplete"},
        MergeCase{"ABlankSystemError",
                  [](json::Object& s, json::Object&) { s.insert_or_assign("registryError", " \t "); }, ""},
        MergeCase{"ASystemError",
                  [](json::Object& s, json::Object&) { s.insert_or_assign("registryError", "journal torn"); },
                  "system runtime registry is damaged"},
        MergeCase{"AWritableCatalogWithoutIssues", [](json::Object&, json::Object& w) { (void)w.take("issues"); },
                  "optional runtime catalog contains unresolved issues"},
        MergeCase{"AWritableIssue",
                  [](json::Object&, json::Object& w) { w.insert_or_assign("issues", json::Array{"x"}); },
                  "optional runtime catalog contains unresolved issues"},
        MergeCase{"AWritableError",
                  [](json::Object&, json::Object& w) { w.insert_or_assign("registryError", "torn"); },
                  "optional runtime registry is damaged"},
        MergeCase{"NoWritableRuntimes", [](json::Object&, json::Object& w) { (void)w.take("runtimes"); },
                  "optional runtimes are missing"},
        MergeCase{"SixtyFourRuntimes",
                  [](json::Object&, json::Object& w) {
                    // The writable catalog starts with one runtime of its own. Without the clear
                    // the sum would be 6 system entries + 1 + 58 = 65, one over the limit.
                    catalog_runtimes(w).clear();
                    // The ids r0 to r57 match no baseline id, so none is dropped: 6 + 58 = 64, the
                    // largest merged catalog that passes.
                    for (int i = 0; i < 58; ++i) catalog_runtimes(w).push_back(entry_with_id("r" + std::to_string(i)));
                  },
                  ""},
        MergeCase{"SixtyFiveRuntimes",
                  [](json::Object&, json::Object& w) {
                    catalog_runtimes(w).clear();
                    // One more than the row above: 6 + 59 = 65 is refused. If the system catalog
                    // of the fixture grows or shrinks, both loop bounds have to move with it.
                    for (int i = 0; i < 59; ++i) catalog_runtimes(w).push_back(entry_with_id("r" + std::to_string(i)));
                  },
                  "merged runtime catalog exceeded its safety limit"}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(RuntimeCatalog, AWritableCatalogThatIsNoObjectIsRefused) {
  // The writable side is passed as a plain JSON value, so its type is checked while merging. An
  // array reaches that check before any member is looked up.
  auto merged = merge_runtime_catalogs(test::full_catalog(), json::Array{}, test::pinned());
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message, "optional runtime catalog is not an object");
}

// Covers the shape of a successful merge in one go: order, dropped duplicates, carried members and
// the rewritten status fields.
TEST(RuntimeCatalog, TheMergeKeepsSystemRuntimesFirstAndDropsReusedBaselineIds) {
  json::Object writable = test::writable_catalog();
  // Reuses an id that the system store already provides, with another version. The id alone
  // decides, so the differing version does not save the entry.
  json::Object reused = entry_with_id("qor-qnn249-windows-arm64");
  reused.push_back("runtimeVersion", "9.9.9");
  // Placed in front, the reused entry would land at index 6 if the merge kept it, and the checks
  // on positions 6 and 7 would fail.
  catalog_runtimes(writable).insert(catalog_runtimes(writable).begin(), reused);
  catalog_runtimes(writable).push_back(json::Object{});  // no id: kept
  // A member the merge has no rule for; it has to reach the merged catalog unchanged.
  writable.push_back("note", "carried over");
  auto merged = merge_runtime_catalogs(test::full_catalog(), writable, test::pinned());
  ASSERT_TRUE(merged) << merged.error().message;
  const json::Array& runtimes = *merged->find("runtimes")->if_array();
  // Six system runtimes, the writable store's own one and the entry without an id make 8. A kept
  // duplicate would make 9.
  ASSERT_EQ(runtimes.size(), 8u);
  // Index 5 holds the last system entry, which shows that the whole system block comes before the
  // first writable one.
  EXPECT_EQ(runtimes[5], test::full_catalog().find("runtimes")->if_array()->back());
  EXPECT_EQ(*runtimes[6].find("runtimeId"), json::Value("qor-extra-windows-arm64"));
  EXPECT_EQ(runtimes[7], json::Value(json::Object{}));
  EXPECT_EQ(*merged->find("note"), json::Value("carried over"));
  EXPECT_EQ(*merged->find("registryError"), json::Value(nullptr));
  EXPECT_EQ(*merged->find("catalogComplete"), json::Value(true));
  // The system generation 4 above the writable generation 5.
  EXPECT_EQ(*merged->find("registryGeneration"), json::Value((std::uint64_t{4} << 32) + 5));
}

// The system generation fills the high 32 bits and the writable one the low 32. A part that is no
// unsigned integer counts as zero instead of failing the merge.
TEST(RuntimeCatalog, GenerationsCombineFromTheirUsableParts) {
  struct Case {
    json::Value system;
    json::Value writable;
    std::uint64_t combined;
  };
  // Traced through: 3 and 5 give 12884901893. A writable 4294967297 is cut to 1 and gives
  // 12884901889, so it cannot spill into the system half. Null, -3 and 1.5 each count as 0. A
  // system value of 2^40 would move to bit 72, outside 64 bits, which leaves 0.
  const std::vector<Case> cases = {
      {3, 5, (std::uint64_t{3} << 32) + 5},
      {3, (std::uint64_t{1} << 32) + 1, (std::uint64_t{3} << 32) + 1},  // only the low 32 bits
      {nullptr, 5, 5},
      {-3, 1.5, 0},
      {std::uint64_t{1} << 40, 0, 0},  // shifted past bit 63
  };
  for (const Case& c : cases) {
    json::Object system = test::full_catalog();
    json::Object writable = test::writable_catalog();
    // Only the generations differ from the sound catalogs, so the merge has to succeed in each row
    // and the combined number is the one thing judged.
    system.insert_or_assign("registryGeneration", c.system);
    writable.insert_or_assign("registryGeneration", c.writable);
    auto merged = merge_runtime_catalogs(system, writable, test::pinned());
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged->find("registryGeneration"), json::Value(c.combined)) << json::to_compact(system);
  }
}

TEST(RuntimeCatalog, OnlyAResultAsTheLastTypedMessagePasses) {
  // Dereferences the created message unchecked, so the literals below must be ones that
  // BrokerMessage accepts.
  auto message = [](const char* json_text) {
    return *BrokerMessage::create("r", test::parse_json(json_text));
  };
  // The trailing message has no type and is passed over, which makes the result the last typed
  // one. The earlier error does not count against it.
  EXPECT_TRUE(check_terminal_result({message(R"({"type":"error"})"), message(R"({"type":"result"})"), message("{}")}));
  // Three ways to lack a final result: an error after it, a type that is a number, and no messages
  // at all. All of them end in the same refusal text.
  for (const auto& messages : {std::vector<BrokerMessage>{message(R"({"type":"result"})"), message(R"({"type":"error"})")},
                               std::vector<BrokerMessage>{message(R"({"type":7})")}, std::vector<BrokerMessage>{}}) {
    auto checked = check_terminal_result(messages);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "runtime manager rejected the broker operation");
  }
}

// ---- The catalog path ----

BrokerRequest request_of(std::string id, std::string type) {
  // The action holds its type and nothing else, which is enough for the list and baseline requests
  // made here.
  json::Object action;
  action.push_back("type", std::move(type));
  return *BrokerRequest::create(std::move(id), std::move(action));
}

// The test process plays its own client: the process, user and group ids are its real ones.
platform::PeerCredentials current_peer() { return {::getpid(), ::getuid(), ::getgid(), {}}; }

// Serves one request; the payloads the client received.
std::vector<json::Value> serve_all(BrokerState& state, const BrokerRequest& request, Status* outcome = nullptr) {
  // The stream keeps what the handler writes as separate frames, so the replies can be read back
  // in the order they were sent.
  test::MemoryStream client;
  auto handled = handle_request(state, request, client, current_peer());
  // Without an outcome pointer a failed request fails the test here. With one, the caller judges
  // the status, and the payloads sent before the failure are still returned.
  if (outcome) {
    *outcome = handled;
  } else {
    EXPECT_TRUE(handled) << handled.error().message;
  }
  std::vector<json::Value> payloads;
  for (const std::string& frame : client.frames()) {
    json::Value message = test::parse_json(frame);
    // Each frame has to carry the id of the request it answers, so this is checked for every test
    // that goes through here.
    EXPECT_EQ(*message.find("requestId"), json::Value(request.request_id));
    payloads.push_back(*message.find("payload"));
  }
  return payloads;
}

// The payload must have a type that is a string; nothing is checked before the dereference.
std::string type_of(const json::Value& payload) { return *payload.find("type")->if_string(); }

// Keeps the order of arrival, so a test can compare the whole reply sequence, progress included,
// in one expectation.
std::vector<std::string> types_of(const std::vector<json::Value>& payloads) {
  std::vector<std::string> out;
  for (const json::Value& p : payloads) out.push_back(type_of(p));
  return out;
}

// Reads the last payload, which must be a result with a fastPath member. The reference points into
// the vector, so callers keep the payloads in a named variable.
const json::Value& fast_path_of(const std::vector<json::Value>& payloads) {
  return *payloads.back().find("result")->find("fastPath");
}

// The image catalog takes the place of the system store's run, so only the writable store is
// listed. The second request is answered from the cache.
TEST(RuntimeCatalog, TwoListsRunTheManagerOnceWithTheImageCatalogStandingForTheSystemStore) {
  BrokerFixture fixture;
  // Set before the start, because the started state already holds the image catalog it will use.
  fixture.volume->image_catalog = test::full_catalog();
  auto state = fixture.start();
  const auto first = serve_all(*state, request_of("l1", "list"));
  EXPECT_EQ(types_of(first), (std::vector<std::string>{"progress", "result"}));
  const auto second = serve_all(*state, request_of("l2", "list"));
  // No progress this time: a cached answer starts no manager run that could report any.
  EXPECT_EQ(types_of(second), (std::vector<std::string>{"result"}));
  EXPECT_EQ(first.back(), second.back());
  EXPECT_EQ(fixture.runs(), (std::vector<std::string>{"list"}));
  auto merged = merge_runtime_catalogs(test::full_catalog(), test::writable_catalog(), test::pinned());
  // Sorted keys make the comparison independent of the order in which members were added.
  EXPECT_EQ(json::to_compact(*second.back().find("result"), json::KeyOrder::sorted),
            json::to_compact(*merged, json::KeyOrder::sorted));
}

// Each store is listed by a run of its own and each run reports progress once, hence two progress
// messages ahead of the single result.
TEST(RuntimeCatalog, WithoutAnImageCatalogAListStreamsBothStoresProgress) {
  BrokerFixture fixture;
  auto state = fixture.start();
  EXPECT_EQ(types_of(serve_all(*state, request_of("l1", "list"))),
            (std::vector<std::string>{"progress", "progress", "result"}));
  EXPECT_EQ(fixture.runs().size(), 2u);
}

TEST(RuntimeCatalog, TheBaselineRequestSaysHowItsCatalogWasVerified) {
  {
    // The block ends the first fixture's life before the second one is set up, so the two setups
    // share no state.
    BrokerFixture fixture;
    fixture.volume->image_catalog = test::full_catalog();
    auto state = fixture.start();
    // A miss lists silently: the baseline's client expects no list progress.
    const auto first = serve_all(*state, request_of("b1", "installBundledBaseline"));
    ASSERT_EQ(types_of(first), (std::vector<std::string>{"result"}));
    EXPECT_EQ(fast_path_of(first), json::Value("verifiedImageCatalog"));
    const auto second = serve_all(*state, request_of("b2", "installBundledBaseline"));
    // An answer taken from the cache reports itself as verifiedCheckpoint, and the run count below
    // stays at one.
    EXPECT_EQ(fast_path_of(second), json::Value("verifiedCheckpoint"));
    EXPECT_EQ(fixture.runs().size(), 1u);
  }
  BrokerFixture fixture;
  auto state = fixture.start();
  const auto first = serve_all(*state, request_of("b1", "installBundledBaseline"));
  ASSERT_EQ(types_of(first), (std::vector<std::string>{"result"}));
  // With no image catalog both stores had to be listed, which gives the third wording and two
  // runs.
  EXPECT_EQ(fast_path_of(first), json::Value("verifiedRuntimeVolume"));
  EXPECT_EQ(fixture.runs().size(), 2u);
}

TEST(RuntimeCatalog, AListRunThatEndsInAnErrorFailsAndLeavesNothingCached) {
  BrokerFixture fixture;
  // Only the writable store's answer is replaced. The system store still lists normally, so a
  // single bad run must be enough to fail the request.
  fixture.answer("list", "writable",
                 test::message_line(test::parse_json(
                     R"({"format":"qorruntime-manager-message","formatVersion":1,"type":"error","code":"storeBusy","message":"busy"})")),
                 1);
  auto state = fixture.start();
  Status outcome;
  serve_all(*state, request_of("l1", "list"), &outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "runtime manager rejected the broker operation");
  Status again;
  // The second outcome is collected so that serve_all does not treat the expected failure as a
  // test failure; what counts is the number of runs.
  serve_all(*state, request_of("l2", "list"), &again);
  EXPECT_EQ(fixture.runs().size(), 4u);  // nothing was cached: both stores listed twice
}

TEST(RuntimeCatalog, AFailedCollectionSendsNothingAndCachesNothing) {
  BrokerFixture fixture;
  fixture.volume->image_catalog = test::full_catalog();
  json::Object incomplete = test::writable_catalog();
  // The run itself ends in a proper result, so it is the merge that refuses this catalog, later
  // than in the test above.
  incomplete.insert_or_assign("catalogComplete", false);
  fixture.answer("list", "writable", test::message_line(manager_result_message(incomplete)));
  auto state = fixture.start();
  Status outcome;
  // A baseline request holds back progress, so a failed one leaves the client's stream empty and
  // the reason is found in the status alone.
  EXPECT_TRUE(serve_all(*state, request_of("b1", "installBundledBaseline"), &outcome).empty());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "optional runtime catalog is incomplete");
  EXPECT_FALSE(**state->cached_catalog.lock());
}

// ---- The restart checkpoint around the cache ----

TEST(RuntimeCatalog, ABuiltCatalogIsCheckpointedAndReusedAfterRevalidation) {
  BrokerFixture fixture;
  // The record is shared with the checkpoint the broker uses: it counts calls, and changing its
  // fields later changes how the checkpoint behaves.
  auto record = fixture.with_checkpoint();
  auto state = fixture.start();
  serve_all(*state, request_of("l1", "list"));
  EXPECT_EQ(record->builds, 1);
  EXPECT_TRUE(**state->catalog_checkpointed.lock());
  // Taken as a starting value, so that revalidations made during the start or the first list do
  // not matter.
  const int revalidations = record->revalidations;
  serve_all(*state, request_of("l2", "list"));
  // A checkpointed cache is confirmed once per request before it is used. That costs one
  // revalidation and no manager run.
  EXPECT_EQ(record->revalidations, revalidations + 1);
  EXPECT_EQ(fixture.runs().size(), 2u);

  // The checkpoint no longer matches the live system: dropped and rebuilt within the request.
  record->holds = false;
  EXPECT_EQ(types_of(serve_all(*state, request_of("l3", "list"))), (std::vector<std::string>{"progress", "progress", "result"}));
  // The rebuild lists both stores again, 2 + 2 = 4, and the new catalog gets a checkpoint of its
  // own.
  EXPECT_EQ(fixture.runs().size(), 4u);
  EXPECT_EQ(record->builds, 2);
}

TEST(RuntimeCatalog, AStartReusesAStillValidCheckpointWithoutTheImageCatalog) {
  BrokerFixture fixture;
  auto record = fixture.with_checkpoint();
  // Stands for the checkpoint a previous run left behind: a list of manager messages, ready before
  // the start looks for it.
  record->stored = CatalogMessages{manager_result_message(test::full_catalog())};
  // Verifying the image catalog would fail: a reused checkpoint never asks for it.
  fixture.volume->catalog_failure = "Image-bound runtime catalog is invalid: truncated";
  auto state = fixture.start();
  ASSERT_TRUE(state);
  // Empty because verification was skipped; had it been tried, the failure set above would have
  // come up.
  EXPECT_FALSE(state->image_catalog);
  EXPECT_TRUE(**state->catalog_checkpointed.lock());
  const auto answer = serve_all(*state, request_of("b1", "installBundledBaseline"));
  EXPECT_EQ(fast_path_of(answer), json::Value("verifiedCheckpoint"));
  // Not even the first request needs the manager, since the stored messages already answer it.
  EXPECT_TRUE(fixture.runs().empty());
}

TEST(RuntimeCatalog, ABracketThatCannotBeTakenLeavesTheCatalogMemoryOnly) {
  BrokerFixture fixture;
  auto record = fixture.with_checkpoint();
  record->query_failure = "change fence unavailable";
  auto state = fixture.start();
  serve_all(*state, request_of("l1", "list"));
  // Without a bracket no checkpoint build is attempted, yet the list request itself still
  // succeeds.
  EXPECT_EQ(record->builds, 0);
  EXPECT_FALSE(**state->catalog_checkpointed.lock());
  const int revalidations = record->revalidations;
  serve_all(*state, request_of("l2", "list"));
  EXPECT_EQ(record->revalidations, revalidations);  // a memory-only cache is used as it is
  EXPECT_EQ(fixture.runs().size(), 2u);
  // Exactly one message for two requests: the second is served from memory and does not try to
  // take a bracket again.
  EXPECT_EQ(fixture.diagnostics->taken(),
            (std::vector<std::string>{"Runtime Broker could not bracket catalog verification: change fence unavailable"}));

  // The first failure is lifted so that the next one, in building the checkpoint, can be reached.
  record->query_failure.clear();
  record->build_failure = "Runtime files changed while the verified catalog was built";
  // Called directly, because the catalog is already cached and another list would not come to this
  // step. The failure shows up as a diagnostic.
  persist_verified_catalog(*state, JournalPosition{}, {});
  EXPECT_EQ(fixture.diagnostics->taken().back(),
            "Runtime Broker catalog remains memory-only: Runtime files changed while the verified catalog was built");
}

TEST(RuntimeCatalog, AFirstStartMakesTheWritableRootsAndTakesItsFirstPositionPastThem) {
  BrokerFixture fixture;
  // Removes the whole root, so whatever exists after the start was made by the start.
  std::filesystem::remove_all(fixture.writable_root());
  auto record = fixture.with_checkpoint();
  // A fence whose clock runs a second ahead of the one that stamps changes: its position is the
  // current second, which a change made in that second does not lie past.
  record->position = [] { return JournalPosition{1, 0, platform::change_fence_now({}) + 1, 3}; };
  auto state = fixture.start();
  ASSERT_TRUE(state);
  // Made by the start itself: the stand-in manager makes nothing.
  struct stat lock {};
  ASSERT_EQ(::stat((fixture.writable_root() / "runtime-store/registry/registry.lock").c_str(), &lock), 0);
  ASSERT_TRUE(std::filesystem::is_directory(fixture.writable_root() / "runtime-store/registry/commits"));
  // The runtimes folder beside it is made as the store makes its folders: same owner, same mode.
  struct stat store {};
  struct stat runtimes {};
  // Looks at the entry itself without following links, so a symbolic link in place of the folder
  // would fail the directory check.
  ASSERT_EQ(::lstat((fixture.writable_root() / "runtime-store").c_str(), &store), 0);
  ASSERT_EQ(::lstat((fixture.writable_root() / "runtimes").c_str(), &runtimes), 0);
  EXPECT_TRUE(S_ISDIR(runtimes.st_mode));
  // The mask drops the file type and compares the permission bits together with setuid, setgid and
  // sticky.
  EXPECT_EQ(runtimes.st_mode & 07777, store.st_mode & 07777);
  EXPECT_EQ(runtimes.st_uid, ::geteuid());
  ASSERT_TRUE(warm_up_catalog(*state));
  ASSERT_EQ(record->brackets.size(), 1u);
  // If the lock was stamped in second 100, a position taken within that second reads 100 and fails
  // here. The first bracket has to wait for second 101, or the start's own writes would later look
  // like changes.
  EXPECT_GT(record->brackets[0].next_usn, lock.st_ctim.tv_sec);
  EXPECT_GT(record->brackets[0].next_usn, runtimes.st_ctim.tv_sec);
  EXPECT_TRUE(fixture.diagnostics->taken().empty()) << testing::PrintToString(fixture.diagnostics->taken());

  // The next start finds the registry in place and has nothing to wait for.
  auto again = fixture.start();
  ASSERT_TRUE(again);
  // Empty means that the start wrote nothing, so the first position may be taken at once.
  EXPECT_FALSE(again->start_writes_second);

  // A store whose registry a manager made, without the runtimes folder: the start makes it.
  std::filesystem::remove(fixture.writable_root() / "runtimes");
  // Making one missing folder is a write too, so this start records its second again although the
  // registry was already there.
  auto third = fixture.start();
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::filesystem::is_directory(fixture.writable_root() / "runtimes"));
  EXPECT_TRUE(third->start_writes_second);
}

TEST(RuntimeCatalog, TheWarmUpBuildsTheCatalogAndDropsItsReplies) {
  BrokerFixture fixture;
  auto state = fixture.start();
  // Runs with no client attached; progress and result of the two list runs have nowhere to go and
  // only the catalog is kept.
  ASSERT_TRUE(warm_up_catalog(*state));
  EXPECT_TRUE(**state->cached_catalog.lock());
  EXPECT_EQ(fixture.runs().size(), 2u);
  // A lone result proves that the warm-up's catalog is used and that its progress is not replayed
  // to the first client.
  EXPECT_EQ(types_of(serve_all(*state, request_of("l1", "list"))), (std::vector<std::string>{"result"}));

  BrokerFixture failing;
  // An empty object is a valid manager result but has no baseline runtimes, so the failure comes
  // from the merge.
  failing.answer("list", "system", test::message_line(manager_result_message(json::Object{})));
  auto broken = failing.start();
  auto warmed = warm_up_catalog(*broken);
  ASSERT_FALSE(warmed);
  // The warm-up passes the merge's own error on, which lets the caller see the cause.
  EXPECT_EQ(warmed.error().message, "the mounted system runtime catalog does not match the pinned baseline");
}

}  // namespace
}  // namespace qor::broker
