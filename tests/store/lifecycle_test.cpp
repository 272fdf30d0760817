// Repair, uninstall and the recovery of what interrupted transactions leave in runtime-staging.
#include <gtest/gtest.h>

#include "lifecycle_fixture.hpp"
#include "store/garbage_collection.hpp"
#include "store/lifecycle.hpp"
#include "store/publication.hpp"
#include "platform/step_hook.hpp"
#include "store/transaction.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::StoreBuilder;
using test::TempDir;

// Runs repair, uninstall and recovery on a runtime really published into a temporary store, and
// compares pictures of the disk before and after. Tests either damage the deployment or plant
// folders in runtime-staging, whose name prefix, receipt, marker and backup tell recovery what was
// interrupted. The next store-changing call must then settle those leftovers or refuse before
// doing its own work. Folders are built by hand, so no crash has to be staged. The last test
// depends on a process-wide step hook, which has to be cleared again after use.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<test::SourcedRuntime>(test::with_source(test::make_runtime(), tmp_ / "source"));
    auto published = publish_runtime(store_.root(), runtime_->input());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // published deployment.
    ASSERT_TRUE(published) << published.error().message;
    deployment_ = published->deployment_path;
  }

  const test::FixtureRuntime& fixture() const { return runtime_->fixture; }
  std::vector<formats::TrustedPublisher> trusted() const { return fixture().trusted(); }
  fs::path staging() const { return store_.root() / "runtime-staging"; }

  // A transaction folder as a crash could leave it: the runtime's receipt and the given marker.
  fs::path leftover_transaction(const std::string& name, std::string_view marker) const {
    const fs::path dir = staging() / name;
    StoreBuilder::write_receipts(fixture(), dir / "receipt");
    // The marker is read-only because a write bit alone makes it invalid; a test that wants that
    // case changes the mode afterwards.
    test::write_bytes(dir / "committed", marker, fs::perms(0444));
    return dir;
  }

  // Declared first because store_ takes its path from it, and so destroyed last, after everything
  // that refers to files inside it.
  TempDir tmp_;
  StoreBuilder store_{tmp_ / "store"};
  std::unique_ptr<test::SourcedRuntime> runtime_;
  fs::path deployment_;
};

TEST_F(Lifecycle, RepairingAnIntactDeploymentChangesNothing) {
  const auto before = test::picture_of(deployment_);
  auto outcome = repair_deployment(store_.root(), deployment_, trusted());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->disposition(), "alreadyHealthy");
  EXPECT_EQ(outcome->deployment.path, deployment_);
  // Success alone would not show that the files were left alone; equal pictures do.
  EXPECT_EQ(test::picture_of(deployment_), before);
  EXPECT_TRUE(test::names_in(staging()).empty());
}

TEST_F(Lifecycle, RepairRebuildsOverwrittenMissingAndExtraFilesAsLinksOfTheirObjects) {
  // A file written over (a new file at its name), one deleted, one that does not belong.
  fs::remove(deployment_ / "payload/lib/a.py");
  // The old name was removed first because it is a hard link: writing through it would change the
  // shared object that repair needs as its source.
  test::write_bytes(deployment_ / "payload/lib/a.py", "print('changed')\n", fs::perms(0644));
  fs::remove(deployment_ / "payload/LICENSE.txt");
  test::write_bytes(deployment_ / "payload/extra.txt", "stray");
  // Confirms that the damage is visible to verification, so the repair below has real work to do.
  ASSERT_FALSE(verify_deployment(store_.root(), deployment_, trusted()));

  auto repaired = repair_deployment(store_.root(), deployment_, trusted());
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_EQ(repaired->disposition(), "repaired");
  EXPECT_EQ(repaired->deployment.manifest_sha256, runtime_->authenticated.manifest_sha256);
  // This also requires every payload file to share an inode with its object or a shard, so a
  // repair that copied the bytes would fail here.
  test::expect_published(store_, fixture(), deployment_);
  EXPECT_TRUE(test::names_in(staging()).empty());

  // The second run must find nothing to do, which shows that the repaired tree passes the same
  // check that sent the first run to work.
  auto again = repair_deployment(store_.root(), deployment_, trusted());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->disposition(), "alreadyHealthy");
}

TEST_F(Lifecycle, RepairRefusesWhatItCannotRebuildAndChangesNothing) {
  struct Case {
    const char* name;
    // Applied to a freshly published store; it can reach both the deployment and the objects
    // behind it.
    std::function<void(const fs::path& deployment, const StoreBuilder& store)> damage;
    // Gives the expected error for the deployment's path. An empty string marks the case in which
    // the loop moves the deployment instead of calling damage.
    std::function<std::string(const fs::path& deployment)> message;
  };
  const std::vector<Case> cases = {
      {"a link inside the deployment",
       [](const fs::path& d, const StoreBuilder&) {
         fs::remove(d / "payload/lib/a.py");
         fs::create_symlink("/etc/hostname", d / "payload/lib/a.py");
       },
       [](const fs::path& d) { return "symbolic links are forbidden in runtime storage: " + (d / "payload/lib/a.py").native(); }},
      {"an object and its shard zero both gone",
       [](const fs::path& d, const StoreBuilder& s) {
         fs::remove(d / "payload/LICENSE.txt");
         // The deployed name went first, so with the object removed too, and no shard ever made,
         // nothing is left to restore this file from.
         fs::remove(s.object_path("licence text\n", false));
       },
       [](const fs::path&) { return std::string("content object is missing for payload/LICENSE.txt"); }},
      {"a deployment outside its identity path", [](const fs::path&, const StoreBuilder&) {},
       [](const fs::path&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, so damage from one cannot cause the refusal expected in the
    // next.
    TempDir tmp;
    StoreBuilder store(tmp / "store");
    auto runtime = test::with_source(test::make_runtime(), tmp / "source");
    auto published = publish_runtime(store.root(), runtime.input());
    ASSERT_TRUE(published);
    fs::path target = published->deployment_path;
    std::string expected;
    if (c.message(target).empty()) {
      // The same deployment moved to another version folder.
      const fs::path moved = target.parent_path().parent_path() / "9.9.9" / target.filename();
      // The path ends in version folder and identity segment, so going up two levels and down
      // through 9.9.9 changes only the version.
      fs::create_directories(moved.parent_path());
      fs::rename(target, moved);
      expected = "repair target is outside its signed identity path: expected " + target.native() + ", got " +
                 moved.native();
      // Reassigned only after the expected message is built, since that message needs the old path
      // as well as the new one.
      target = moved;
    } else {
      c.damage(target, store);
      expected = c.message(target);
    }
    // Taken after the damage and over the whole store, so a refusal may not touch objects or
    // staging either.
    const auto before = test::picture_of(store.root());
    auto outcome = repair_deployment(store.root(), target, runtime.fixture.trusted());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, expected);
    EXPECT_EQ(test::picture_of(store.root()), before);
  }
}

TEST_F(Lifecycle, UninstallRemovesTheDeploymentAndKeepsItsObjects) {
  auto outcome = uninstall_deployment(store_.root(), deployment_, trusted());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->deployment_path, deployment_);
  EXPECT_EQ(outcome->manifest_sha256, runtime_->authenticated.manifest_sha256);
  // The count goes by payload files, not distinct objects: the deployment has 4 of them, while the
  // store below holds 2 data objects and 1 executable, because two files share one content.
  EXPECT_EQ(outcome->retained_objects, 4u);
  EXPECT_FALSE(fs::exists(deployment_));
  // The transaction folder must be gone as well, or the next operation would find something to
  // recover.
  EXPECT_TRUE(test::names_in(staging()).empty());
  EXPECT_EQ(test::names_in(store_.objects() / "data").size(), 2u);
  EXPECT_EQ(test::names_in(store_.objects() / "executable").size(), 1u);
}

TEST_F(Lifecycle, UninstallRefusesADeploymentThatDoesNotVerify) {
  // Four payload files and three receipts make the expected 7; this stray file is the eighth.
  test::write_bytes(deployment_ / "payload/lib/c.py", "extra", fs::perms(0444));
  auto outcome = uninstall_deployment(store_.root(), deployment_, trusted());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "deployment file-count mismatch: expected 7, got 8");
  // Verification comes before anything is moved, so a refused uninstall leaves the deployment at
  // its path.
  EXPECT_TRUE(fs::exists(deployment_));
}

TEST_F(Lifecycle, RecoveryRemovesInstallStagingAndRetiredTransactionsButNotOtherNames) {
  test::write_bytes(staging() / "install-AbC123/tree/payload/x", "half");
  // The manifest is cut short on purpose: a retired transaction is deleted without its receipt
  // having to be readable.
  test::write_bytes(staging() / "cleanup-XyZ789/receipt/qorruntime/manifest.json", "{");
  fs::create_directories(staging() / "extract-Qq1234/payload");
  // The prefix has to stand at the start of a name, and neither this one nor extract- is among
  // those recovery removes.
  test::write_bytes(staging() / "baseline-extract-Zz9876", "kept");
  // The deployment is healthy, so the repair itself changes nothing and any difference in staging
  // comes from the recovery that runs first.
  auto outcome = repair_deployment(store_.root(), deployment_, trusted());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(test::names_in(staging()), (std::set<std::string>{"baseline-extract-Zz9876", "extract-Qq1234"}));

  // An install- entry that is not a folder stops every operation.
  test::write_bytes(staging() / "install-file", "x");
  // The install- prefix alone is not enough for deletion; a plain file under such a name is
  // reported and blocks the repair.
  EXPECT_EQ(repair_deployment(store_.root(), deployment_, trusted()).error().message,
            "runtime staging entry is not a directory: " + (staging() / "install-file").native());
}

TEST_F(Lifecycle, AnInvalidCommitMarkerBlocksEveryStoreChangingOperation) {
  // The text lacks the final newline that the markers in the next test carry, so being one byte
  // short is enough to be refused.
  const std::string marker = (leftover_transaction("repair-k3Xa9Q", "qorruntime-repair-committed-v1") / "committed").native();
  const std::string message = "repair commit marker is invalid: " + marker;
  // Another runtime id gives another identity path, so the publication cannot end early by finding
  // its deployment already there.
  auto other = test::with_source(
      test::make_runtime(test::default_payload(), [](formats::RuntimeManifest& m) { m.runtime_id = "qor-other"; }),
      tmp_ / "other");
  EXPECT_EQ(publish_runtime(store_.root(), other.input()).error().message, message);
  EXPECT_EQ(repair_deployment(store_.root(), deployment_, trusted()).error().message, message);
  EXPECT_EQ(uninstall_deployment(store_.root(), deployment_, trusted()).error().message, message);
  EXPECT_EQ(garbage_collect_store(store_.root(), trusted()).error().message, message);
  EXPECT_TRUE(fs::exists(marker));
  // The refusal came before publication, so nothing appeared at the other runtime's path.
  EXPECT_FALSE(fs::exists(store_.identity_path(other.fixture.manifest())));
}

// Takes one marker wrong in length, one wrong only in its mode and one that belongs to the other
// operation; content and mode must both match.
TEST_F(Lifecycle, MarkersWithOtherBytesOrAWriteBitAreInvalid) {
  struct Case {
    const char* name;
    std::string bytes;
    fs::perms perms;
  };
  const std::vector<Case> cases = {
      {"one extra byte", "qorruntime-uninstall-committed-v1\n\n", fs::perms(0444)},
      {"writable", "qorruntime-uninstall-committed-v1\n", fs::perms(0644)},
      {"the repair text", "qorruntime-repair-committed-v1\n", fs::perms(0444)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = leftover_transaction("uninstall-Mk0000", c.bytes);
    // Sets the case's mode after the helper has written the marker as 0444; only the writable case
    // really changes.
    fs::permissions(dir / "committed", c.perms);
    EXPECT_EQ(uninstall_deployment(store_.root(), deployment_, trusted()).error().message,
              "uninstall commit marker is invalid: " + (dir / "committed").native());
    // The next case uses the same folder name, and a leftover here would also block it.
    fs::remove_all(dir);
  }
}

TEST_F(Lifecycle, ATransactionWithoutItsReceiptCannotBeRecovered) {
  fs::create_directories(staging() / "uninstall-NoRcpt");
  // The receipt folder tells recovery which runtime a transaction belongs to. It is opened like a
  // deployment, hence the wording of the message.
  EXPECT_EQ(repair_deployment(store_.root(), deployment_, trusted()).error().message,
            "runtime deployment is unavailable at " + (staging() / "uninstall-NoRcpt/receipt").native() +
                ": No such file or directory");
}

TEST_F(Lifecycle, AnUncommittedUninstallWithItsDeploymentStillInPlaceIsOnlyRemoved) {
  // With no marker and no backup, the uninstall stopped before it moved anything, so dropping its
  // folder is the whole recovery.
  StoreBuilder::write_receipts(fixture(), staging() / "uninstall-Early1/receipt");
  const auto before = test::picture_of(deployment_);
  ASSERT_TRUE(repair_deployment(store_.root(), deployment_, trusted()));
  EXPECT_TRUE(test::names_in(staging()).empty());
  EXPECT_EQ(test::picture_of(deployment_), before);

  // With a backup beside a deployment in place, nothing can be decided.
  StoreBuilder::write_receipts(fixture(), staging() / "uninstall-Both22/receipt");
  // Now the runtime exists twice, at its path and as a backup, and recovery refuses to choose
  // between them.
  store_.deploy(fixture(), staging() / "uninstall-Both22/backup");
  EXPECT_EQ(repair_deployment(store_.root(), deployment_, trusted()).error().message,
            "uncommitted uninstall has both a backup and discoverable runtime: " + deployment_.native());
}

TEST_F(Lifecycle, AListingNamesWhatRecoveryWillPutBackOrCannotSettleAndChangesNothing) {
  const std::string runtime = fixture().manifest().runtime_id + "@" + fixture().manifest().runtime_version;
  // An uninstall and a repair each holding the runtime aside, with nothing at its path.
  StoreBuilder::write_receipts(fixture(), staging() / "uninstall-Aside1/receipt");
  // Moving the real deployment leaves its path empty, which is what makes both this uninstall and
  // the repair below count as interrupted.
  fs::rename(deployment_, staging() / "uninstall-Aside1/backup");
  StoreBuilder::write_receipts(fixture(), staging() / "repair-Aside2/receipt");
  // The published tree has just been moved away, so the second backup is built afresh.
  store_.deploy(fixture(), staging() / "repair-Aside2/backup");
  // A marker recovery refuses.
  const fs::path refused = leftover_transaction("repair-BadMk1", "qorruntime-repair-committed-v1");
  // What recovery settles without the runtime ever leaving its path, and names that are not
  // transactions at all.
  StoreBuilder::write_receipts(fixture(), staging() / "uninstall-Early1/receipt");
  fs::create_directories(staging() / "cleanup-Old001");
  fs::create_directories(staging() / "install-Half01/tree");
  fs::create_directories(staging() / "extract-Keep01/payload");
  const auto before = test::picture_of(staging());

  // The expected entries are in path order: repair-Aside2, then repair-BadMk1, then
  // uninstall-Aside1.
  const std::vector<DiscoveryIssue> expected = {
      {staging() / "repair-Aside2",
       "repair of " + runtime + " was interrupted; the next change to the runtime store puts its previous deployment back"},
      {refused, "repair commit marker is invalid: " + (refused / "committed").native()},
      {staging() / "uninstall-Aside1",
       "uninstall of " + runtime + " was interrupted; the next change to the runtime store puts the runtime back"},
  };
  EXPECT_EQ(find_interrupted_transactions(store_.root()), expected);
  // Listing is a read-only step; the restoring is left to recover_before_store_change.
  EXPECT_EQ(test::picture_of(staging()), before);

  // Once the refused marker is dealt with by hand, the next store change puts the runtime back.
  fs::remove_all(refused);
  // This backup claims the same deployment path as the uninstall's, so only one of them may remain
  // for recovery to put back.
  fs::remove_all(staging() / "repair-Aside2");
  ASSERT_TRUE(recover_before_store_change(store_.root()));
  EXPECT_TRUE(find_interrupted_transactions(store_.root()).empty());
  // The backup returns by rename with its hard links intact, so it verifies as it did after
  // publication.
  EXPECT_TRUE(verify_deployment(store_.root(), deployment_, trusted()));
  // The settled uninstalls, the retired folder and the half-made install are gone; extract-Keep01
  // has no transaction prefix and stays.
  EXPECT_EQ(test::names_in(staging()), std::set<std::string>{"extract-Keep01"});
}

TEST_F(Lifecycle, RecoveryBeforeAStoreChangeMakesNoStoreWhereThereIsNone) {
  const fs::path absent = tmp_ / "no-store";
  // A missing store counts as nothing to recover, not as an error, and must not be created as a
  // side effect.
  EXPECT_TRUE(recover_before_store_change(absent));
  EXPECT_TRUE(find_interrupted_transactions(absent).empty());
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(Lifecycle, RetiringATransactionWhoseCleanupNameIsTakenLeavesItInPlace) {
  const fs::path transaction = staging() / "repair-Ret1re";
  fs::create_directories(transaction);
  // Retiring repair-Ret1re keeps its suffix and swaps the prefix, so this folder already occupies
  // the name it needs.
  fs::create_directories(staging() / "cleanup-Ret1re");
  EXPECT_EQ(retire_lifecycle_transaction(transaction, "repair-").error().message,
            "lifecycle cleanup target already exists: " + (staging() / "cleanup-Ret1re").native());
  EXPECT_TRUE(fs::exists(transaction));
  // The prefix passed in must match the folder's own name; repair-Ret1re does not begin with
  // "uninstall-".
  EXPECT_EQ(retire_lifecycle_transaction(transaction, "uninstall-").error().message,
            "lifecycle transaction has an invalid name: " + transaction.native());
}

#if QOR_TEST_HOOKS
// Where the step hook is at hand: the new deployment damaged between its rename and its check.
fs::path g_unsealed;
// The hook is given only the step's name, so the file to change reaches it through g_unsealed,
// which must be set before the hook is installed.
void unseal_after_rename(std::string_view step) {
  if (step == "repair.rename") fs::permissions(g_unsealed, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(Lifecycle, ARepairThatFailsBeforeItsMarkerPutsTheOldDeploymentBack) {
  fs::remove(deployment_ / "payload/lib/a.py");
  test::write_bytes(deployment_ / "payload/lib/a.py", "print('changed')\n", fs::perms(0644));
  const auto damaged = test::picture_of(deployment_);
  // This path lies in the deployment's final place, so at the time of the hook it names the
  // receipt of the newly renamed tree.
  g_unsealed = deployment_ / "qorruntime/manifest.sig";
  platform::set_step_hook(unseal_after_rename);
  auto outcome = repair_deployment(store_.root(), deployment_, trusted());
  // Cleared before the first assertion, because a fatal one returns at once and would leave the
  // hook active for later tests.
  platform::set_step_hook(nullptr);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "signature receipt is writable: " + g_unsealed.native());
  // Rollback brings back exactly what stood there before, damage included, and not a healthy
  // deployment.
  EXPECT_EQ(test::picture_of(deployment_), damaged);
  EXPECT_TRUE(test::names_in(staging()).empty());
}
#endif

}  // namespace
}  // namespace qor::store
