// Publishing a staged installation: the three kinds of install end with exactly the new tree at
// the identity and no working name left; refusals before anything moves change nothing; a failure
// after the move puts the prior installation back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/loras/lora_publish.hpp"
#include "lora_store_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace loras = app::loras;

// A store with the staged installation of package "new" and whatever a test plants beside it.
struct PublishScene : PlantedStore {
  // One package serves twice: as the staged tree and, through plant_damaged, as the old
  // installation. The two then share a manifest and differ in one payload file, which is enough
  // for the pictures to tell them apart.
  LoraPackageFixture fresh = lora_variant("ink", "Ink", 'n');

  // The picture "new" is taken here, before a publish moves anything, so later comparisons are
  // with the tree as it was staged.
  PublishScene() { plant("new", kStaging, fresh, kInkFile); }

  // The handle is opened on kStaging whatever staging_name says. Passing the name separately lets
  // a case make the name and the open entry disagree. The handle is moved into the call, so each
  // publish opens its own.
  Result<formats::ReceiptManifest> publish(bool repair, bool recovery, std::string_view staging_name = kStaging) {
    loras::ManagedLoraRoot root = store.open();
    auto staging = loras::open_managed_entry(root, kStaging);
    if (!staging) return fail(staging.error());
    return loras::publish_lora_installation(root, "ink", staging_name, std::move(staging).value(), repair, recovery);
  }

  // The whole set of names is compared, so a staging, backup or retired folder left behind fails
  // here even when the tree at "ink" is right.
  void expect_only_new() {
    EXPECT_EQ(store.names(), (std::set<std::string>{"ink"}));
    EXPECT_EQ(store.picture("ink"), pictures.at("new"));
  }
};

TEST(LoraPublish, AFreshInstallMovesTheStagedTreeIntoPlace) {
  PublishScene scene;
  auto published = scene.publish(false, false);
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(published->manifest, scene.fresh.manifest);
  EXPECT_EQ(published->package_file_name, kInkFile);
  scene.expect_only_new();
}

TEST(LoraPublish, ARepairInPlaceReplacesTheDamagedInstallationAndLeavesNoWorkingName) {
  PublishScene scene;
  // The old tree has the same manifest as the staged one, so only its changed payload file shows
  // whether it was really replaced.
  scene.plant_damaged("old", "ink", scene.fresh, kInkFile);
  ASSERT_EQ(text_of(scene.publish(true, false)), "ok");
  scene.expect_only_new();
}

TEST(LoraPublish, ARecoveryInstallRetiresThePreservedCopyAndWhateverStoodAtTheIdentity) {
  // The preserved copy must go in both rounds. With something at the identity, publishing has a
  // second tree to retire as well, and that one comes from a different package.
  for (bool occupied : {true, false}) {
    SCOPED_TRACE(occupied ? "another installation at the identity" : "nothing at the identity");
    PublishScene scene;
    scene.plant_damaged("preserved", ".repair-backup-ink", scene.fresh, kInkFile);
    if (occupied) scene.plant("other", "ink", lora_variant("ink", "Other", 'o'), kInkFile);
    ASSERT_EQ(text_of(scene.publish(true, true)), "ok");
    scene.expect_only_new();
  }
}

// staging_name comes last and has a default, so a row leaves it out unless it wants a name that
// differs from the opened entry.
struct Refusal {
  std::string name;
  std::function<void(PublishScene&)> arrange;
  bool repair;
  bool recovery;
  std::string expected;
  std::string staging_name = std::string(kStaging);
};

TEST(LoraPublish, RefusalsBeforeTheMoveChangeNothing) {
  const std::vector<Refusal> cases = {
      {"recovery without its preserved copy", [](PublishScene&) {}, true, true,
       "The preserved LoRA recovery copy is no longer available."},
      {"recovery while a current copy waits for reconciliation",
       [](PublishScene& s) {
         s.plant("preserved", ".repair-backup-ink", s.fresh, kInkFile);
         // The backup planted above would allow a recovery by itself. The extra current copy is
         // what makes this case a refusal.
         s.plant("current", ".repair-current-ink", s.fresh, kInkFile);
       },
       true, true, "A prior LoRA recovery transaction still requires reconciliation."},
      {"repair whose damaged installation disappeared", [](PublishScene&) {}, true, false,
       "The damaged installed LoRA disappeared before repair."},
      {"repair whose damaged installation is only a file",
       [](PublishScene& s) { write_installed_file(s.store / "ink", "not a folder"); }, true, false,
       "The damaged installed LoRA disappeared before repair."},
      {"identity taken since the staging began (a move never replaces)",
       [](PublishScene& s) { s.plant("other", "ink", lora_variant("ink", "Other", 'o'), kInkFile); }, false, false,
       "The managed LoRA entry could not be moved safely (Windows error 183)."},
      {"staging folder not where its name says, held installation put back",
       [](PublishScene& s) { s.plant_damaged("old", "ink", s.fresh, kInkFile); }, true, false,
       "The verified LoRA staging identity changed before publication. The prior installed LoRA state was restored.",
       ".staging-ink-8"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    PublishScene scene;
    c.arrange(scene);
    // Names and pictures are taken after arrange has run, so they cover the staged tree as well as
    // what the case planted.
    const std::set<std::string> before = scene.store.names();
    std::map<std::string, TreePicture> trees;
    for (const std::string& name : before) trees[name] = scene.store.picture(name);
    // In the last case the name is ".staging-ink-8" while the open entry is ".staging-ink-7". By
    // then the damaged "ink" has been set aside, so this case also exercises putting it back.
    EXPECT_EQ(text_of(scene.publish(c.repair, c.recovery, c.staging_name)), c.expected);
    EXPECT_EQ(scene.store.names(), before);
    // Equal names would not reveal two trees that changed places, so the content under each name
    // is compared too.
    for (const auto& [name, tree] : trees) EXPECT_EQ(scene.store.picture(name), tree) << name;
  }
}

TEST(LoraPublish, APublishedTreeThatFailsVerificationIsRolledBack) {
  PublishScene scene;
  // The damage leaves the receipt readable, so publication gets past the move and fails when the
  // installed files are verified.
  scene.store.damage(kStaging);  // a payload file changed after the staged copy was verified
  scene.plant_damaged("old", "ink", scene.fresh, kInkFile);
  const std::string error = text_of(scene.publish(true, false));
  // The start names the failing file and the end reports the rollback. What stands between them is
  // left open by these two checks.
  EXPECT_TRUE(error.starts_with("installed LoRA file failed verification: factors/0.a.fp16")) << error;
  EXPECT_TRUE(error.ends_with(" The prior installed LoRA state was restored.")) << error;
  // The rejected tree is not returned to its staging name: after the rollback "ink" is the one
  // entry left, and it holds the old damaged tree.
  EXPECT_EQ(scene.store.names(), (std::set<std::string>{"ink"}));
  EXPECT_EQ(scene.store.picture("ink"), scene.pictures.at("old"));
}

TEST(LoraPublish, ARolledBackRecoveryKeepsThePreservedCopyForAnotherTry) {
  PublishScene scene;
  scene.store.damage(kStaging);
  scene.plant_damaged("preserved", ".repair-backup-ink", scene.fresh, kInkFile);
  scene.plant("other", "ink", lora_variant("ink", "Other", 'o'), kInkFile);
  EXPECT_TRUE(text_of(scene.publish(true, true)).ends_with(" The prior installed LoRA state was restored."));
  // Two trees were at stake, the one at the identity and the preserved copy. Both must be back
  // under their own names, because a later recovery is refused without ".repair-backup-ink".
  EXPECT_EQ(scene.store.names(), (std::set<std::string>{"ink", ".repair-backup-ink"}));
  EXPECT_EQ(scene.store.picture("ink"), scene.pictures.at("other"));
  EXPECT_EQ(scene.store.picture(".repair-backup-ink"), scene.pictures.at("preserved"));
}

}  // namespace
}  // namespace qor::test
