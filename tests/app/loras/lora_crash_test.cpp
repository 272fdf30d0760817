// A real process killed at every named step of the start-up reconciliation, the staging sweep,
// the runtime cache's retirement and an uninstall, one step after the other: the next run must end
// with exactly the old or the new installation of each identity (every file's path, size, hash and
// inode), only the names the outcome of its entries allows, and isolated uninstalls untouched
// unless it is theirs to finish.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/loras/lora_maintenance.hpp"
#include "app/loras/lora_reconcile.hpp"
#include "app/loras/lora_runtime_cache.hpp"
#include "app/loras/lora_transactions.hpp"
#include "lora_store_fixture.hpp"
#include "support/error_text.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "support/step_kill.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace loras = app::loras;

#if QOR_TEST_HOOKS

constexpr std::string_view kPending = ".uninstall-pending-ink--0123456789ab";

// Every repair combination of the outcome table, one identity each, with an isolated uninstall
// and two staging leftovers beside them.
struct ReconcileScene : PlantedStore {
  std::map<std::string, std::string> outcome;  // every name left at the end, and its tree's label

  ReconcileScene() {
    const std::string identities[] = {"ink", "pen", "oak", "elm", "fir", "yew", "ash"};
    char seed = 'a';
    std::map<std::string, LoraPackageFixture> fresh, held;
    for (const std::string& id : identities) {
      fresh.emplace(id, lora_variant(id, id + " fresh", seed++));
      held.emplace(id, lora_variant(id, id + " held", seed++));
    }
    auto file_of = [](const std::string& id) { return std::optional<std::string>(id + ".qorlora"); };
    // Accepted: the backup and the current copy are retired.
    plant("ink:fresh", "ink", fresh.at("ink"), file_of("ink"));
    plant("ink:held", ".repair-current-ink", held.at("ink"), file_of("ink"));
    plant("ink:old", ".repair-backup-ink", lora_variant("ink", "ink old", 'z'), file_of("ink"));
    outcome["ink"] = "ink:fresh";
    // Not accepted: the current copy takes the damaged installation's place.
    plant_damaged("pen:fresh", "pen", fresh.at("pen"), file_of("pen"));
    plant("pen:held", ".repair-current-pen", held.at("pen"), file_of("pen"));
    outcome["pen"] = "pen:held";
    // Alone, each working copy becomes the installation.
    plant("oak:held", ".repair-current-oak", held.at("oak"), file_of("oak"));
    outcome["oak"] = "oak:held";
    plant("elm:held", ".repair-backup-elm", held.at("elm"), file_of("elm"));
    outcome["elm"] = "elm:held";
    // A backup of the same verified installation is retired.
    plant("fir:fresh", "fir", fresh.at("fir"), file_of("fir"));
    plant("fir:copy", ".repair-backup-fir", fresh.at("fir"), file_of("fir"));
    outcome["fir"] = "fir:fresh";
    // A backup takes the place of an installation that fails verification.
    plant_damaged("yew:fresh", "yew", fresh.at("yew"), file_of("yew"));
    plant("yew:held", ".repair-backup-yew", held.at("yew"), file_of("yew"));
    outcome["yew"] = "yew:held";
    // A backup of another package beside a verified installation stays.
    plant("ash:fresh", "ash", fresh.at("ash"), file_of("ash"));
    plant("ash:held", ".repair-backup-ash", held.at("ash"), file_of("ash"));
    outcome["ash"] = "ash:fresh";
    outcome[".repair-backup-ash"] = "ash:held";

    plant("pending", kPending, fresh.at("ink"), file_of("ink"));
    outcome[std::string(kPending)] = "pending";
    for (const char* file : {".staging-old-7/factors/0.a.fp16", ".staging-old-7/factors/0.b.fp16",
                             ".staging-old-8/LICENSE.txt", ".staging-old-8/x"}) {
      write_installed_file(store / file, "partial");
    }
  }

  // The identity a name stands for (its own or after a working prefix), or empty.
  static std::string identity_of(const std::string& name) {
    for (std::string_view prefix : {".repair-current-", ".repair-backup-"}) {
      if (name.starts_with(prefix)) return name.substr(prefix.size());
    }
    return name.starts_with(".") ? std::string() : name;
  }

  // Whatever a crash left: each identity's names hold one of its planted trees, whole; nothing
  // but the planted names, the outcome's names and retired names is there.
  void expect_whole_trees(const std::set<std::string>& planted) {
    const std::regex retired(R"(\.staging-retired-(backup|current|rejected)-[a-z]+-[0-9]+-[0-9a-f]{12})");
    for (const std::string& name : store.names()) {
      if (std::regex_match(name, retired) || name.starts_with(".staging-old-")) continue;
      EXPECT_TRUE(planted.contains(name) || outcome.contains(name)) << "unexpected " << name;
      const std::string id = identity_of(name);
      if (id.empty()) continue;
      const TreePicture now = store.picture(name);
      bool whole = false;
      for (const auto& [label, picture] : pictures) whole = whole || (label.starts_with(id + ":") && picture == now);
      EXPECT_TRUE(whole) << name << " holds no whole tree of " << id;
    }
    EXPECT_EQ(store.picture(kPending), pictures.at("pending"));
  }

  void expect_outcome() {
    std::set<std::string> names;
    for (const auto& [name, label] : outcome) names.insert(name);
    EXPECT_EQ(store.names(), names);
    for (const auto& [name, label] : outcome) {
      EXPECT_EQ(store.picture(name), pictures.at(label)) << name << " should hold " << label;
    }
  }
};

TEST(LoraCrash, ReconcileKilledAtAnyStepEndsInOneWholeInstallationPerIdentity) {
  std::optional<ReconcileScene> scene;
  std::set<std::string> planted;
  const auto steps = kill_at_every_step(
      [&] {
        scene.emplace();
        planted = scene->store.names();
      },
      [&] { (void)loras::reconcile_managed_lora_root(scene->store.root); },
      [&](const std::string&) {
        scene->expect_whole_trees(planted);
        ASSERT_EQ(text_of(loras::reconcile_managed_lora_root(scene->store.root)), "ok");
        scene->expect_outcome();
      });
  for (const char* step : {"lora-reconcile.current-moved", "lora-reconcile.current-backup-retired",
                           "lora-reconcile.current-retired", "lora-reconcile.retired-removed",
                           "lora-reconcile.current.rejected", "lora-reconcile.current.restored",
                           "lora-reconcile.current.rejected-removed", "lora-reconcile.backup-moved",
                           "lora-reconcile.backup-retired", "lora-reconcile.backup.rejected",
                           "lora-reconcile.backup.restored", "lora-reconcile.backup.rejected-removed",
                           "lora-sweep.entry-removed", "lora-entry.file-removed"}) {
    EXPECT_TRUE(reached(steps, step)) << step << " was never reached";
  }
}

TEST(LoraCrash, SweepKilledAtAnyStepIsFinishedByTheNextSweep) {
  std::optional<PlantedStore> scene;
  const auto steps = kill_at_every_step(
      [&] {
        scene.emplace();
        scene->plant("ink", "ink", lora_variant("ink", "Ink", 'i'), std::string("ink.qorlora"));
        scene->plant("pending", kPending, lora_variant("pen", "Pen", 'p'), std::string("pen.qorlora"));
        scene->store.install(".staging-ink-41", lora_variant("ink", "Ink 2", 'j'), std::string("ink.qorlora"));
        scene->store.install(".staging-retired-backup-ink-41-0123456789ab", lora_variant("ink", "Ink 0", 'k'),
                             std::nullopt);
      },
      [&] { (void)loras::sweep_lora_staging_entries(scene->store.open()); },
      [&](const std::string&) {
        EXPECT_EQ(scene->store.picture("ink"), scene->pictures.at("ink"));
        ASSERT_EQ(text_of(loras::sweep_lora_staging_entries(scene->store.open())), "ok");
        EXPECT_EQ(scene->store.names(), (std::set<std::string>{"ink", std::string(kPending)}));
        EXPECT_EQ(scene->store.picture("ink"), scene->pictures.at("ink"));
        EXPECT_EQ(scene->store.picture(kPending), scene->pictures.at("pending"));
      });
  EXPECT_TRUE(reached(steps, "lora-sweep.entry-removed"));
  EXPECT_TRUE(reached(steps, "lora-entry.file-removed"));
}

TEST(LoraCrash, CacheRetirementKilledAtAnyStepIsFinishedByTheNextOne) {
  const std::string digest(64, 'c');
  std::optional<LoraStore> store;
  fs::path cache;
  TreePicture others;
  const auto steps = kill_at_every_step(
      [&] {
        store.emplace();
        cache = store->base / "data/state/lora-runtime-cache";
        for (const std::string& file : {digest + "-a/deep/x.bin", digest + "-a/y.bin", digest + "-b/z.bin",
                                        digest + "-c/w.bin", std::string(64, 'd') + "-a/kept.bin"}) {
          write_installed_file(cache / file, file);
        }
        others = picture_of(cache / (std::string(64, 'd') + "-a"));
      },
      [&] { (void)loras::retire_lora_runtime_cache(cache, digest); },
      [&](const std::string&) {
        ASSERT_EQ(text_of(loras::retire_lora_runtime_cache(cache, digest)), "ok");
        EXPECT_EQ(names_in(cache), (std::set<std::string>{std::string(64, 'd') + "-a"}));
        EXPECT_EQ(picture_of(cache / (std::string(64, 'd') + "-a")), others);
      });
  EXPECT_TRUE(reached(steps, "lora-cache.entry-removed"));
  EXPECT_TRUE(reached(steps, "lora-entry.file-removed"));
}

// The steps an operation in this process reaches.
std::vector<std::string> steps_seen;
void note_step(std::string_view step) { steps_seen.emplace_back(step); }

TEST(LoraCrash, UninstallKilledAtAnyStepIsFinishedByTheNextUninstallOfThatId) {
  std::optional<PlantedStore> scene;
  fs::path cache;
  std::string ink_digest, other_digest;
  const std::regex pending_name(R"(\.uninstall-pending-ink--[0-9a-f]{12})");
  const auto steps = kill_at_every_step(
      [&] {
        scene.emplace();
        scene->plant("ink", "ink", lora_variant("ink", "Ink", 'i'), std::string("ink.qorlora"));
        scene->plant("pen", "pen", lora_variant("pen", "Pen", 'p'), std::string("pen.qorlora"));
        ink_digest = formats::installed_lora_manifest_sha256(scene->store / "ink").value();
        other_digest = formats::installed_lora_manifest_sha256(scene->store / "pen").value();
        cache = scene->store.base / "data/state/lora-runtime-cache";
        for (const std::string& file : {ink_digest + "-a/deep/x.bin", ink_digest + "-a/y.bin", ink_digest + "-b/z.bin",
                                        other_digest + "-a/kept.bin"}) {
          write_installed_file(cache / file, file);
        }
      },
      [&] { (void)loras::uninstall_lora_worker(scene->store.root, cache, "ink"); },
      [&](const std::string&) {
        // The crash left the installation whole under its id, or isolated under one pending name.
        std::set<std::string> names = scene->store.names();
        ASSERT_TRUE(names.erase("pen"));
        ASSERT_EQ(names.size(), 1u);
        const std::string left = *names.begin();
        ASSERT_TRUE(left == "ink" || std::regex_match(left, pending_name)) << left;
        if (left == "ink") {
          EXPECT_EQ(scene->store.picture("ink"), scene->pictures.at("ink"));
        }

        steps_seen.clear();
        platform::set_step_hook(note_step);
        auto finished = loras::uninstall_lora_worker(scene->store.root, cache, "ink");
        platform::set_step_hook(nullptr);
        ASSERT_TRUE(finished) << finished.error().message;
        // A resumed uninstall isolates nothing again.
        EXPECT_EQ(reached(steps_seen, "lora-uninstall.isolated"), left == "ink");
        EXPECT_EQ(scene->store.names(), (std::set<std::string>{"pen"}));
        EXPECT_EQ(scene->store.picture("pen"), scene->pictures.at("pen"));
        EXPECT_EQ(names_in(cache), (std::set<std::string>{other_digest + "-a"}));
      });
  for (const char* step : {"lora-uninstall.isolated", "lora-cache.entry-removed", "lora-uninstall.cache-retired",
                           "lora-entry.file-removed"}) {
    EXPECT_TRUE(reached(steps, step)) << step << " was never reached";
  }
}

#else

TEST(LoraCrash, NeedsTheTestHooks) { GTEST_SKIP() << "built without QOR_TEST_HOOKS"; }

#endif

}  // namespace
}  // namespace qor::test
