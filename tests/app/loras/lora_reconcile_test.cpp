// The start-up pass over the managed store: every combination a stopped repair leaves behind ends
// as one installation, the copies no longer needed are gone, leftovers are swept, and isolated
// uninstalls are left alone; a failure stops everything after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/loras/lora_reconcile.hpp"
#include "lora_store_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// The packages a case plants: the installation made from "Ink.qorlora" (whose file name derives
// the identity "ink"), the copy a recovery set aside, and an older backup.
struct Packages {
  // The three share the identity "ink" but differ in display name and content, so a picture shows
  // which one ended up under a name.
  LoraPackageFixture fresh = lora_variant("ink", "Ink New", 'n');
  LoraPackageFixture held = lora_variant("ink", "Ink Held", 'h');
  LoraPackageFixture old = lora_variant("ink", "Ink Old", 'o');
};

// The packages a case plants, each from "Ink.qorlora" unless it says otherwise.
struct Planted : PlantedStore {
  Packages packages;

  // This hides the base member of the same name, so the qualified call below is needed to reach
  // it. Passing std::nullopt is different from leaving the argument out: it plants a receipt
  // without a file name.
  void plant(const std::string& label, const std::string& name, const LoraPackageFixture& package,
             const std::optional<std::string>& file_name = std::string("Ink.qorlora")) {
    PlantedStore::plant(label, name, package, file_name);
  }
  // The label remembers the tree after the damage, so a case could also expect the damaged tree to
  // stay.
  void damaged(const std::string& label, const std::string& name, const LoraPackageFixture& package) {
    plant_damaged(label, name, package, std::string("Ink.qorlora"));
  }
};

// The name becomes part of the test's name, which GoogleTest limits to letters, digits and
// underscores. Each label in left must have been planted or remembered by the case, otherwise
// looking up its picture throws.
struct ReconcileCase {
  std::string name;
  std::function<void(Planted&)> plant;
  std::map<std::string, std::string> left;  // every entry left, and the label of the tree it holds
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const ReconcileCase& c, std::ostream* out) { *out << c.name; }

const std::vector<ReconcileCase>& reconcile_cases() {
  static const std::vector<ReconcileCase> cases = {
      {"ACurrentWithoutItsInstallationBecomesIt",
       [](Planted& p) { p.plant("held", ".repair-current-ink", p.packages.held); }, {{"ink", "held"}}},
      {"AnAcceptedInstallationRetiresItsCurrentAndBackup",
       [](Planted& p) {
         // The backup here is of a different package and goes all the same, because the accepted
         // installation beside a current copy settles the whole repair. Without a current copy,
         // such a backup stays, as a later case shows.
         p.plant("fresh", "ink", p.packages.fresh);
         p.plant("held", ".repair-current-ink", p.packages.held);
         p.plant("old", ".repair-backup-ink", p.packages.old);
       },
       {{"ink", "fresh"}}},
      {"AnInstallationWithoutARecordedFileNameIsReplacedByItsCurrent",
       [](Planted& p) {
         // With std::nullopt the receipt records no file name, so nothing ties this intact
         // installation to the identity "ink" and the held copy wins.
         p.plant("fresh", "ink", p.packages.fresh, std::nullopt);
         p.plant("held", ".repair-current-ink", p.packages.held);
       },
       {{"ink", "held"}}},
      {"AnInstallationFromAnotherFileNameIsReplacedByItsCurrent",
       [](Planted& p) {
         // The tree verifies and its receipt has a file name, but "Other.qorlora" does not derive
         // the identity "ink". Being intact is not enough to be accepted over the current copy.
         p.plant("fresh", "ink", p.packages.fresh, std::string("Other.qorlora"));
         p.plant("held", ".repair-current-ink", p.packages.held);
       },
       {{"ink", "held"}}},
      {"ADamagedInstallationIsReplacedByItsCurrentThenTheBackupOfTheSameManifestGoes",
       [](Planted& p) {
         // This takes two steps in order. The current copy first replaces the damaged tree, and
         // then the backup is compared with what now stands at "ink". Both hold the held package,
         // so the backup is redundant and goes.
         p.damaged("fresh", "ink", p.packages.fresh);
         p.plant("held", ".repair-current-ink", p.packages.held);
         p.plant("held-copy", ".repair-backup-ink", p.packages.held);
       },
       {{"ink", "held"}}},
      {"ABackupWhoseReceiptCannotBeReadStays",
       [](Planted& p) {
         p.plant("fresh", "ink", p.packages.fresh);
         // Installed directly rather than through plant, because the picture must be taken after
         // the receipt is overwritten. The picture then proves that the unreadable backup was left
         // exactly as it was.
         p.store.install(".repair-backup-ink", p.packages.old, std::string("Ink.qorlora"));
         write_installed_file(p.store / ".repair-backup-ink/.qorlora-install.json", "{}");
         p.remember("unreadable", ".repair-backup-ink");
       },
       {{"ink", "fresh"}, {".repair-backup-ink", "unreadable"}}},
      {"ABackupWithoutItsInstallationBecomesIt",
       [](Planted& p) { p.plant("old", ".repair-backup-ink", p.packages.old); }, {{"ink", "old"}}},
      {"ABackupOfTheSameVerifiedInstallationIsRetired",
       [](Planted& p) {
         p.plant("fresh", "ink", p.packages.fresh);
         p.plant("fresh-copy", ".repair-backup-ink", p.packages.fresh);
       },
       {{"ink", "fresh"}}},
      {"ABackupOfAnotherVerifiedInstallationStays",
       [](Planted& p) {
         // Both trees are intact but their manifests differ, so the backup is not a duplicate.
         // With no current copy to settle the matter, it is kept rather than deleted.
         p.plant("fresh", "ink", p.packages.fresh);
         p.plant("old", ".repair-backup-ink", p.packages.old);
       },
       {{"ink", "fresh"}, {".repair-backup-ink", "old"}}},
      {"AnInstallationFailingVerificationIsReplacedByItsBackup",
       [](Planted& p) {
         // The backup differs from the installation here too, as in the case before. What changes
         // the outcome is that the installation no longer verifies, so the backup takes its place.
         p.damaged("fresh", "ink", p.packages.fresh);
         p.plant("old", ".repair-backup-ink", p.packages.old);
       },
       {{"ink", "old"}}},
      {"LeftoversAreSweptAndUninstallsAndFilesLeftAlone",
       [](Planted& p) {
         // An ordinary installation with no repair entry beside it. The pass has nothing to decide
         // about it and must leave its tree unchanged.
         p.plant("pen", "pen", p.packages.old);
         p.plant("pending", ".uninstall-pending-ink--0123456789ab", p.packages.fresh);
         write_installed_file(p.store / ".staging-old-7/factors/0.a.fp16", "partial");
         // A retired name also begins with ".staging-", so a tree that was set aside but not yet
         // deleted is cleared by the same sweep.
         write_installed_file(p.store / ".staging-retired-rejected-ink-7-0123456789ab/x", "x");
         // A plain file with the staging prefix. The sweep takes folders, so this one must still
         // be there with its content.
         write_installed_file(p.store / ".staging-file", "a file");
         p.remember("file", ".staging-file");
       },
       {{"pen", "pen"}, {".uninstall-pending-ink--0123456789ab", "pending"}, {".staging-file", "file"}}},
  };
  return cases;
}

class LoraReconcile : public testing::TestWithParam<ReconcileCase> {};

TEST_P(LoraReconcile, EndsInTheOutcomeOfItsEntries) {
  Planted p;
  GetParam().plant(p);
  ASSERT_EQ(text_of(app::loras::reconcile_managed_lora_root(p.store.root)), "ok");
  std::set<std::string> expected;
  // The expected names come from the same map as the expected trees, so an entry that a case
  // forgets to list fails the comparison below.
  for (const auto& [name, label] : GetParam().left) expected.insert(name);
  EXPECT_EQ(p.store.names(), expected);
  for (const auto& [name, label] : GetParam().left) {
    // The label is looked up among the pictures taken while planting, which shows which of the
    // planted trees was moved here.
    EXPECT_EQ(p.store.picture(name), p.pictures.at(label)) << name << " should hold " << label;
  }
  // A second start finds nothing more to do.
  ASSERT_EQ(text_of(app::loras::reconcile_managed_lora_root(p.store.root)), "ok");
  // If the first pass left a half-settled state, the second would move or delete something and the
  // names would differ.
  EXPECT_EQ(p.store.names(), expected);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LoraReconcile, testing::ValuesIn(reconcile_cases()),
                         [](const auto& info) { return info.param.name; });

// Each case stops the pass in its repair stage. A staging folder planted beside it would be
// removed by a completed pass, so its survival shows that the sweep never ran.
TEST(LoraReconcileFailure, StopsAtTheFirstFailureAndSkipsTheSweep) {
  struct Case {
    std::string what;
    std::function<void(LoraStore&)> plant;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"a current without identity",
            [](LoraStore& s) { fs::create_directories(s / ".repair-current-"); },
            "A preserved LoRA repair transaction has an invalid identity."},
           {"a backup of an invalid identity",
            [](LoraStore& s) { fs::create_directories(s / ".repair-backup-Ink"); },
            "A preserved LoRA repair backup has an invalid identity."},
           {"a linked installation beside its current",
            [](LoraStore& s) {
              // The current copy makes the pass look at "ink". The link there leads to an existing
              // folder, so a check that followed links would take it for a real installation.
              fs::create_directories(s / ".repair-current-ink");
              fs::create_directory_symlink(s.base, s / "ink");
            },
            "The managed LoRA entry is redirected or unsafe."},
       }) {
    LoraStore store;
    c.plant(store);
    // Added after the case's own entries and before the names are recorded, so the comparison
    // below covers it.
    fs::create_directories(store / ".staging-left-1");
    const auto before = store.names();
    EXPECT_EQ(text_of(app::loras::reconcile_managed_lora_root(store.root)), c.message) << c.what;
    EXPECT_EQ(store.names(), before) << c.what;
  }

  // A redirected root is refused before anything in it is looked at.
  LoraStore store;
  // Were the link followed, this name would draw the pass into a repair outside the managed store.
  // Its survival at the end shows that the pass did not act on it.
  fs::create_directories(store.base / "outside/.repair-current-ink");
  fs::create_directories(store.base / "data2");
  fs::create_directory_symlink(store.base / "outside", store.base / "data2/managed-loras");
  EXPECT_EQ(text_of(app::loras::reconcile_managed_lora_root(store.base / "data2/managed-loras")),
            "The LoRA storage root is redirected or unsafe.");
  EXPECT_TRUE(fs::exists(store.base / "outside/.repair-current-ink"));
}

}  // namespace
}  // namespace qor::test
