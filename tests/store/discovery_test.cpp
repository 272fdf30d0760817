// Discovery of every deployment under runtimes/: issues instead of stopping, and its limits.
#include <gtest/gtest.h>

#include "store/discovery.hpp"
#include "store_fixture.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::StoreBuilder;
using test::TempDir;

// The store folder itself is never created here, so a missing store counts as an empty one:
// discovery succeeds with two empty lists and does not return an error.
TEST(Discovery, StoreWithoutRuntimesFindsNothing) {
  TempDir tmp;
  auto result = discover_installed_runtimes(tmp / "store", {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->deployments.empty());
  EXPECT_TRUE(result->issues.empty());
}

// Two deployments verify while three bad entries, one at each level below runtimes/, turn into
// issues. The bad entries do not stop the walk, and each is reported with its full path.
TEST(Discovery, VerifiedDeploymentsAndIssuesInWalkOrder) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  auto core = test::make_runtime();
  // Same payload as core and a different ID, which gives it a separate identity path. It is
  // deployed second but expected first, because "qor-other" sorts before "qor-service-core";
  // results follow path order, not creation order.
  auto other = test::make_runtime(test::default_payload(), [](formats::RuntimeManifest& m) { m.runtime_id = "qor-other"; });
  fs::path core_path = store.deploy(core);
  fs::path other_path = store.deploy(other);
  // A copy moved to another version, a stray file at the ID level, a linked version folder.
  fs::path copy = store.root() / "runtimes/qor-service-core/0.0.1" / core_path.filename();
  // The files and signature are the same as in the real deployment. What disqualifies the copy is
  // its location: the signed manifest leads to core_path, and this one sits under 0.0.1.
  store.deploy(core, copy);
  test::write_bytes(store.root() / "runtimes/a-file", "x");
  // The link points at a directory that exists, so the entry is refused for being a link and not
  // for being broken.
  fs::create_directory_symlink(tmp.path(), store.root() / "runtimes/qor-other/9.0.0");

  // Core's list is used for both deployments, so this test relies on the fixture signing its
  // runtimes with a publisher that this one list covers.
  std::vector<formats::TrustedPublisher> trusted = core.trusted();
  auto result = discover_installed_runtimes(store.root(), trusted);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->deployments.size(), 2u);
  EXPECT_EQ(result->deployments[0].path, other_path);
  EXPECT_EQ(result->deployments[1].path, core_path);
  const fs::path runtimes = store.root() / "runtimes";
  // Comparing whole vectors pins the order as well as the text: a-file, then qor-other/9.0.0, then
  // the copy under qor-service-core.
  EXPECT_EQ(result->issues,
            (std::vector<DiscoveryIssue>{
                {runtimes / "a-file", "runtime ID directory is not a directory: " + (runtimes / "a-file").native()},
                {runtimes / "qor-other/9.0.0",
                 "symbolic links are forbidden in runtime storage: " + (runtimes / "qor-other/9.0.0").native()},
                {copy, "installed runtime is outside its signed identity path: expected " + core_path.native() +
                           ", got " + copy.native()},
            }));
}

// Deployments are proved several at once and share the hashing of the objects they share: what
// each reports must still be what proving it alone would report.
TEST(Discovery, DeploymentsProvedTogetherReportWhatEachWouldAlone) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  std::vector<fs::path> paths;
  std::vector<formats::TrustedPublisher> trusted;
  // Each runtime adds one private file to the common default payload, so the six share the default
  // objects and differ in own.txt. Keep the count at ten or below: "qor-shared-10" would sort
  // before "qor-shared-2", and the comparisons by index further down would no longer line up.
  for (int i = 0; i < 6; ++i) {
    auto files = test::default_payload();
    files.push_back({"payload/own.txt", "own content " + std::to_string(i), false});
    auto runtime = test::make_runtime(files, [&](formats::RuntimeManifest& m) {
      m.runtime_id = "qor-shared-" + std::to_string(i);
    });
    paths.push_back(store.deploy(runtime));
    trusted = runtime.trusted();
  }
  // Baseline run: all six must verify before the damage, so that the later issues can be put down
  // to the changes made below.
  auto intact = discover_installed_runtimes(store.root(), trusted);
  ASSERT_TRUE(intact) << intact.error().message;
  EXPECT_TRUE(intact->issues.empty());
  ASSERT_EQ(intact->deployments.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(intact->deployments[i].path, paths[i]);

  // An object all of them share changes in place; one deployment holds a copy of its own file.
  const test::PayloadFile shared_file = test::default_payload().front();
  const fs::path object = store.object_path(shared_file.content, shared_file.executable);
  // The write permission is added to the existing mode so that the object can be rewritten under
  // the same inode. Replacing the file instead would leave the deployments linked to the old,
  // intact content.
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  std::string changed = shared_file.content;
  // Flipping one bit of the last byte keeps the length unchanged, so a size comparison cannot
  // notice it and the hash has to.
  changed.back() ^= 1;
  test::write_bytes(object, changed, fs::perms(0444));
  const fs::path own = paths[3] / "payload/own.txt";
  const std::string own_content = test::read_file(own);
  // Removing the name first breaks the hard link. The file written next has the same bytes and
  // mode but a new inode, so the link to the object is the one thing that differs.
  fs::remove(own);
  test::write_bytes(own, own_content, fs::perms(0444));

  auto damaged = discover_installed_runtimes(store.root(), trusted);
  ASSERT_TRUE(damaged) << damaged.error().message;
  EXPECT_TRUE(damaged->deployments.empty());
  std::vector<DiscoveryIssue> expected;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Deployment 3 also uses the damaged shared object, yet its expected issue is the unlinked
    // own.txt. Work shared with the other five must not replace the finding it would report by
    // itself.
    expected.push_back({paths[i], i == 3
                                      ? "runtime file is not hardlinked to a verified content object: payload/own.txt"
                                      : "content object hash mismatch: " + object.native()});
  }
  // Stops the test on a wrong count, since the loop below indexes both vectors.
  ASSERT_EQ(damaged->issues.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(damaged->issues[i].path, expected[i].path);
    EXPECT_EQ(damaged->issues[i].message, expected[i].message) << expected[i].path;
  }
}

// A plain file in place of runtimes/ itself is an error for the whole call. A plain file one level
// lower, as in the walk-order test, is just an issue.
TEST(Discovery, InvalidRuntimesFolderFailsTheWhole) {
  TempDir tmp;
  test::write_bytes(tmp / "store/runtimes", "x");
  EXPECT_EQ(discover_installed_runtimes(tmp / "store", {}).error().message,
            "installed runtime directory is not a directory: " + (tmp / "store/runtimes").native());
}

TEST(Discovery, FolderThatPassesTheRuleButCannotBeListedFailsTheWhole) {
  // One closed folder at the ID level and one at the version level. Both are real directories, so
  // they pass the type check and fail when their entries are read.
  for (const char* rel : {"closed-id", "qor-id/closed-version"}) {
    TempDir tmp;
    fs::path closed = tmp / "store/runtimes" / rel;
    fs::create_directories(closed);
    fs::permissions(closed, fs::perms::none);
    // A privileged user could list the folder despite its empty mode, and the expected failure
    // would not happen. The object has to stay alive during the discovery call; being declared
    // after tmp, it is destroyed before the temporary folder is.
    test::WithoutModeOverride no_override;
    if (!no_override.active()) GTEST_SKIP() << "the thread's capabilities cannot be changed";
    auto result = discover_installed_runtimes(tmp / "store", {});
    ASSERT_FALSE(result) << rel;
    EXPECT_EQ(result.error().message, "runtime store I/O failed: Permission denied") << rel;
  }
}

// A store exactly at the limit succeeds and one more entry turns the whole call into an error.
TEST(Discovery, EntryLimitCoversAllThreeLevels) {
  TempDir tmp;
  fs::path runtimes = tmp / "store/runtimes";
  // 16381 ID entries (plain files: each becomes an issue) and a/1.0.0/slot: 16384 entries.
  fs::create_directories(runtimes / "a/1.0.0/slot");
  // The 3 stands for a, a/1.0.0 and a/1.0.0/slot, which count towards the same limit. With 16384
  // the loop runs 16381 times, and 16381 + 3 fills the limit exactly.
  for (std::size_t i = 0; i + 3 < kDiscoveryEntryLimit; ++i) test::write_bytes(runtimes / ("id" + std::to_string(i)), "");
  auto within = discover_installed_runtimes(tmp / "store", {});
  ASSERT_TRUE(within) << within.error().message;
  EXPECT_EQ(within->issues.size(), kDiscoveryEntryLimit - 3 + 1);  // and the empty installed folder
  // "a" sorts before "id0", so the empty slot is reported ahead of the plain files.
  EXPECT_EQ(within->issues.front().path, runtimes / "a/1.0.0/slot");

  // Entry number 16385. No partial result comes back, although the walk within the limit returned
  // its issues normally.
  test::write_bytes(runtimes / "one-more", "");
  EXPECT_EQ(discover_installed_runtimes(tmp / "store", {}).error().message,
            "runtime discovery exceeds 16384 namespace entries");
}

}  // namespace
}  // namespace qor::store
