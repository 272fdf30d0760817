// A real process killed at every named step of a publication (the hold, the move into place, each
// retirement and removal, each rollback move): after the start-up reconciliation the store holds
// exactly the prior installation or exactly the new one (every file's path, size, hash and inode)
// and no working name.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/loras/lora_publish.hpp"
#include "app/loras/lora_reconcile.hpp"
#include "lora_store_fixture.hpp"
#include "support/error_text.hpp"
#include "support/step_kill.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace loras = app::loras;

#if QOR_TEST_HOOKS

struct PublicationKind {
  bool repair = false;
  bool recovery = false;
  bool staged_damaged = false;  // the published tree fails verification: a rollback
};

// The store before a publication of a staged "new" tree; `before` is what the store holds when
// the publication never happened (after reconciliation), name by name with the tree's label.
struct CrashScene : PlantedStore {
  std::map<std::string, std::string> before;

  explicit CrashScene(const PublicationKind& kind) {
    const LoraPackageFixture fresh = lora_variant("ink", "Ink", 'n');
    if (kind.recovery) {
      plant_damaged("preserved", ".repair-backup-ink", fresh, kInkFile);
      plant("other", "ink", lora_variant("ink", "Other", 'o'), kInkFile);
      before = {{".repair-backup-ink", "preserved"}, {"ink", "other"}};
    } else if (kind.repair) {
      plant_damaged("old", "ink", fresh, kInkFile);
      before = {{"ink", "old"}};
    }
    if (kind.staged_damaged) {
      store.install(kStaging, fresh, kInkFile);
      store.damage(kStaging);
      remember("new", kStaging);
    } else {
      plant("new", kStaging, fresh, kInkFile);
    }
  }

  void publish(const PublicationKind& kind) const {
    loras::ManagedLoraRoot root = store.open();
    auto staging = loras::open_managed_entry(root, kStaging);
    if (staging) (void)loras::publish_lora_installation(root, "ink", kStaging, std::move(staging).value(), kind.repair,
                                                        kind.recovery);
  }

  bool holds(const std::map<std::string, std::string>& expected) const {
    std::set<std::string> names;
    for (const auto& [name, label] : expected) names.insert(name);
    if (store.names() != names) return false;
    for (const auto& [name, label] : expected) {
      if (store.picture(name) != pictures.at(label)) return false;
    }
    return true;
  }
};

// Kills the publication at every step; after each kill the reconciliation must leave the prior or
// the new state exactly (only the prior one when the publication was to roll back).
std::vector<std::string> kill_publication_at_every_step(const PublicationKind& kind) {
  std::optional<CrashScene> scene;
  const std::map<std::string, std::string> after = {{"ink", "new"}};
  return kill_at_every_step([&] { scene.emplace(kind); }, [&] { scene->publish(kind); },
                            [&](const std::string&) {
                              ASSERT_EQ(text_of(loras::reconcile_managed_lora_root(scene->store.root)), "ok");
                              const bool prior = scene->holds(scene->before);
                              const bool published = !kind.staged_damaged && scene->holds(after);
                              EXPECT_TRUE(prior || published)
                                  << "the store holds neither state: " << testing::PrintToString(scene->store.names());
                            });
}

void expect_reached(const std::vector<std::string>& steps, std::initializer_list<const char*> expected) {
  for (const char* step : expected) EXPECT_TRUE(reached(steps, step)) << step << " was never reached";
}

TEST(LoraCrash, PublishOfAFreshInstallKilledAtAnyStepLeavesNothingOrTheNewInstallation) {
  const auto steps = kill_publication_at_every_step({});
  expect_reached(steps, {"lora-publish.placed"});
}

TEST(LoraCrash, PublishOfARepairInPlaceKilledAtAnyStepLeavesTheOldOrTheNewInstallation) {
  const auto steps = kill_publication_at_every_step({.repair = true});
  expect_reached(steps, {"lora-publish.held", "lora-publish.placed", "lora-publish.held-retired",
                         "lora-publish.retired-removed", "lora-entry.file-removed"});
}

TEST(LoraCrash, PublishOfARecoveryInstallKilledAtAnyStepLeavesThePriorPairOrTheNewInstallation) {
  const auto steps = kill_publication_at_every_step({.repair = true, .recovery = true});
  expect_reached(steps, {"lora-publish.held", "lora-publish.placed", "lora-publish.backup-retired",
                         "lora-publish.held-retired", "lora-publish.retired-removed"});
}

TEST(LoraCrash, PublishRollbackKilledAtAnyStepLeavesTheOldInstallation) {
  const auto steps = kill_publication_at_every_step({.repair = true, .staged_damaged = true});
  expect_reached(steps, {"lora-publish.held", "lora-publish.placed", "lora-publish.rollback-unplaced",
                         "lora-publish.rollback-restored", "lora-publish.rollback-removed"});
}

#else

TEST(LoraCrash, PublishNeedsTheTestHooks) { GTEST_SKIP() << "built without QOR_TEST_HOOKS"; }

#endif

}  // namespace
}  // namespace qor::test
