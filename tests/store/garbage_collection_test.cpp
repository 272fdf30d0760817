// Garbage collection of content objects that no verified deployment uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle_fixture.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/owned_dir.hpp"
#include "store/garbage_collection.hpp"
#include "store/lifecycle.hpp"
#include "store/publication.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::StoreBuilder;
using test::TempDir;

// Gives each runtime its own ID, so that several can be published side by side in one store. The
// lambda captures the pointer and not the text, so the string must outlive the call; the literals
// passed here do.
test::FixtureRuntime runtime_named(const char* id, std::vector<test::PayloadFile> files) {
  return test::make_runtime(std::move(files), [id](formats::RuntimeManifest& m) { m.runtime_id = id; });
}

// With no deployment nothing is referenced, so both object folders are emptied. An empty trust
// list is no obstacle, as there is no receipt to verify.
TEST(GarbageCollection, AStoreWithoutDeploymentsLosesEveryObjectAndShard) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  store.write_object("alpha", false);
  store.write_object("beta-beta", true);
  // A shard is named after its object plus a numbered suffix. It repeats alpha's bytes but is a
  // file of its own, so it is counted separately.
  test::write_bytes(store.object_path("alpha", false).native() + "-shard-00000000", "alpha", fs::perms(0444));
  auto first = garbage_collect_store(store.root(), {});
  ASSERT_TRUE(first) << first.error().message;
  // Three files: "alpha" has 5 bytes, "beta-beta" 9 and the shard another 5, 19 in total.
  EXPECT_EQ(*first, (CollectionOutcome{3, 5 + 9 + 5}));
  EXPECT_TRUE(test::names_in(store.objects() / "data").empty());
  EXPECT_TRUE(test::names_in(store.objects() / "executable").empty());
  // A second run on the emptied store must succeed and report zero, not fail for lack of work.
  auto second = garbage_collect_store(store.root(), {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, (CollectionOutcome{0, 0}));
}

TEST(GarbageCollection, AfterAnUninstallOnlyObjectsNoRemainingRuntimeUsesGo) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  // The two runtimes overlap on purpose. The licence is used by both, while "shared" is an
  // executable here and plain data in the other one. Objects are kept apart by content and
  // executable flag, so those two uses are separate objects.
  auto kept = test::with_source(runtime_named("qor-kept", {{"payload/LICENSE.txt", "licence text\n"},
                                                           {"payload/python/python.exe", "shared", true}}),
                                tmp / "s1");
  auto gone = test::with_source(runtime_named("qor-gone", {{"payload/LICENSE.txt", "licence text\n"},
                                                           {"payload/python/python.exe", "own", true},
                                                           {"payload/shared-as-data", "shared"}}),
                                tmp / "s2");
  ASSERT_TRUE(publish_runtime_batch(store.root(), {kept.input(), gone.input()}));
  // Uninstalling leaves the objects behind. The counts expected below depend on that, since the
  // collection has to find the leftovers itself.
  ASSERT_TRUE(uninstall_deployment(store.root(), store.identity_path(gone.fixture.manifest()), gone.fixture.trusted()));

  std::vector<formats::TrustedPublisher> trusted = kept.fixture.trusted();
  auto outcome = garbage_collect_store(store.root(), trusted);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // "own" and the data copy of "shared" (used only as an executable by the remaining runtime).
  EXPECT_EQ(*outcome, (CollectionOutcome{2, 3 + 6}));
  // Object files are named by the SHA-256 of their content, so the survivors can be checked by
  // name.
  EXPECT_EQ(test::names_in(store.objects() / "data"),
            (std::set<std::string>{test::sha256_hex("licence text\n")}));
  EXPECT_EQ(test::names_in(store.objects() / "executable"), (std::set<std::string>{test::sha256_hex("shared")}));
  // The remaining deployment must still verify in full, which shows that nothing it needs was
  // collected.
  EXPECT_TRUE(verify_deployment(store.root(), store.identity_path(kept.fixture.manifest()), trusted));
}

// Mixes one unreferenced object with abandoned folders of both name prefixes and one folder still
// in use, to show that a single outcome adds up objects and staging files.
TEST(GarbageCollection, AbandonedExtractionsCountAsTheFilesAndBytesTheyFree) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  store.write_object("garbage", false);
  const fs::path staging = store.root() / "runtime-staging";
  test::write_bytes(staging / "extract-Ab12Cd/payload/a", "aaa");
  test::write_bytes(staging / "baseline-runtime-Zz9876/payload/deep/b", "bbbbb");
  // A name whose file lives on elsewhere frees nothing.
  test::write_bytes(staging / "extract-Li2ked/x", "linked");
  // The second link keeps the data alive after the staging name is removed, so its 6 bytes must
  // not appear in the total.
  fs::create_hard_link(staging / "extract-Li2ked/x", tmp / "holder");
  // A running extraction is neither removed nor counted.
  auto staging_fd = platform::open_dir_nofollow(staging);
  ASSERT_TRUE(staging_fd);
  // This object owns its folder and stays in scope until the test ends, so the extraction still
  // counts as running when the collection starts. Letting it go earlier would make the folder look
  // abandoned.
  auto live = platform::OwnedDir::create(staging_fd->get(), staging, "extract-");
  ASSERT_TRUE(live) << live.error().message;
  test::write_bytes(live->path() / "busy", "busy");

  auto outcome = garbage_collect_store(store.root(), {});
  ASSERT_TRUE(outcome) << outcome.error().message;
  // One object of 7 bytes plus two staging files of 3 and 5 bytes: 3 files and 15 bytes. Neither
  // "linked" nor "busy" is included.
  EXPECT_EQ(*outcome, (CollectionOutcome{1 + 2, 7 + 3 + 5}));
  // The folder with the linked file is gone too: it adds nothing to the count but is still cleaned
  // up.
  EXPECT_EQ(test::names_in(staging), std::set<std::string>{live->name()});
  EXPECT_EQ(test::read_file(tmp / "holder"), "linked");
}

// Each case publishes a good runtime, adds an object that could be collected, then spoils one
// thing. The run must fail and leave that object in place, so checking has to finish before
// deleting begins.
TEST(GarbageCollection, AnyFindingStopsItBeforeAnythingIsDeleted) {
  struct Case {
    const char* name;
    // Damages the prepared store and returns the start of the error message expected for it.
    std::function<std::string(const StoreBuilder& store, const fs::path& deployment, const fs::path& tmp)> arrange;
  };
  const std::vector<Case> cases = {
      {"a tampered receipt",
       [](const StoreBuilder&, const fs::path& d, const fs::path&) {
         test::append_bytes(d / "qorruntime/manifest.sig", "\n");
         // The rest of the text is the signature check's own.
         return "garbage collection requires every installed receipt to verify; " + d.native() + " failed: ";
       }},
      {"an unreferenced object linked from outside the store",
       [](const StoreBuilder& s, const fs::path&, const fs::path& tmp) {
         const fs::path object = s.write_object("unreferenced", false);
         // An unreferenced object should have one name, its own. The extra link raises the count
         // to 2, and that stops the run instead of being skipped.
         fs::create_hard_link(object, tmp / "holder");
         return "unreferenced content object has 2 links instead of 1: " + object.native();
       }},
      {"a badly named object",
       [](const StoreBuilder& s, const fs::path&, const fs::path&) {
         // The suffix ends in "g" where the shard collected in the first test ends in "0". That
         // one character is enough for the name to be refused.
         const fs::path odd = s.objects() / "executable" / (test::sha256_hex("x") + "-shard-0000000g");
         test::write_bytes(odd, "x", fs::perms(0444));
         return "unexpected file in content-object directory: " + odd.native();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    StoreBuilder store(tmp / "store");
    auto runtime = test::with_source(test::make_runtime(), tmp / "source");
    ASSERT_TRUE(publish_runtime(store.root(), runtime.input()));
    // Bait: without a finding this object would be collected, so its survival shows that deletion
    // never started.
    store.write_object("garbage", false);
    const std::string expected = c.arrange(store, store.identity_path(runtime.fixture.manifest()), tmp.path());
    // Taken after the damage, because one case adds an object of its own to this folder.
    const auto before = test::names_in(store.objects() / "data");
    auto outcome = garbage_collect_store(store.root(), runtime.fixture.trusted());
    ASSERT_FALSE(outcome);
    // A prefix match, since the receipt case leaves the end of its message open.
    EXPECT_THAT(outcome.error().message, ::testing::StartsWith(expected));
    // The badly named file lies under executable/ while this compares data/, so a finding in one
    // folder must also protect the other.
    EXPECT_EQ(test::names_in(store.objects() / "data"), before);
  }
}

}  // namespace
}  // namespace qor::store
