// Publication of runtimes into the store: objects, hard-linked deployments, counts, batches and
// the checks that refuse a source or a deployment.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <utility>

#include "support/forked_child.hpp"
#include "lifecycle_fixture.hpp"
#include "store/deployment_verify.hpp"
#include "store/publication.hpp"
#include "platform/step_hook.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::StoreBuilder;
using test::TempDir;

std::int64_t mtime_ns(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

TEST(Publication, PublishingOneRuntimeTwiceInstallsItThenFindsItInstalledWithoutWriting) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  auto runtime = test::with_source(test::make_runtime(), tmp / "source");

  auto first = publish_runtime(store.root(), runtime.input());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->disposition(), "installed");
  EXPECT_EQ(first->deployment_path, store.identity_path(runtime.fixture.manifest()));
  EXPECT_EQ(first->manifest_sha256, runtime.authenticated.manifest_sha256);
  // a.py and b.py share one object: three written, the second of the pair reused.
  EXPECT_EQ(first->objects_created, 3u);
  EXPECT_EQ(first->objects_reused, 1u);
  test::expect_published(store, runtime.fixture, first->deployment_path);
  const fs::path entry = first->deployment_path / "payload/python/python.exe";
  EXPECT_EQ(test::mode_of(entry), 0555u);
  EXPECT_EQ(test::inode_of(entry), test::inode_of(store.object_path("#!/bin/sh\nexec python3 \"$@\"\n", true)));
  EXPECT_TRUE(test::names_in(store.root() / "runtime-staging").empty());

  const auto staging_stamp = mtime_ns(store.root() / "runtime-staging");
  const auto data_stamp = mtime_ns(store.objects() / "data");
  const auto executable_stamp = mtime_ns(store.objects() / "executable");
  auto second = publish_runtime(store.root(), runtime.input());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->disposition(), "alreadyInstalled");
  EXPECT_EQ(second->objects_created, 0u);
  EXPECT_EQ(second->objects_reused, 4u);
  // No staging folder was made and no object (not even a temporary) was written.
  EXPECT_EQ(mtime_ns(store.root() / "runtime-staging"), staging_stamp);
  EXPECT_EQ(mtime_ns(store.objects() / "data"), data_stamp);
  EXPECT_EQ(mtime_ns(store.objects() / "executable"), executable_stamp);
}

// A Python runtime spreads its files over thousands of folders, many of them side by side; the
// store's work holds no descriptor per folder, so it fits a small open-file limit.
TEST(Publication, ARuntimeOfManyFoldersIsPublishedAndVerifiedWithin256Descriptors) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  std::vector<test::PayloadFile> files = test::default_payload();
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(i);
    files.push_back({"payload/lib/site-packages/p" + n + "/__init__.py", "package " + n + "\n", false});
    files.push_back({"payload/lib/deep/d" + n + "/x/y/z.py", "module " + n + "\n", false});
  }
  auto runtime = test::with_source(test::make_runtime(files), tmp / "source");
  const fs::path deployment = store.identity_path(runtime.fixture.manifest());
  const auto trusted = runtime.fixture.trusted();
  auto run = test::run_in_child([&]() -> std::string {
    const rlimit limit{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    auto published = publish_runtime(store.root(), runtime.input());
    if (!published) return published.error().message;
    auto verified = verify_deployment(store.root(), deployment, trusted);
    if (!verified) return verified.error().message;
    return "ok";
  });
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(run.output, "ok");
}

TEST(Publication, SameContentAsExecutableAndAsDataMakesTwoObjectsBothCreated) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  auto runtime = test::with_source(test::make_runtime({{"payload/LICENSE.txt", "licence text\n"},
                                                       {"payload/python/python.exe", "same bytes"},
                                                       {"payload/tool", "same bytes", true}}),
                                   tmp / "source");
  auto outcome = publish_runtime(store.root(), runtime.input());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->objects_created, 3u);
  EXPECT_EQ(outcome->objects_reused, 0u);
  EXPECT_EQ(test::mode_of(store.object_path("same bytes", false)), 0444u);
  EXPECT_EQ(test::mode_of(store.object_path("same bytes", true)), 0555u);
  test::expect_published(store, runtime.fixture, outcome->deployment_path);
}

TEST(Publication, AnObjectWithItsLinkBudgetUsedUpGetsShardZeroAndCountsAsCreated) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  auto runtime = test::with_source(test::make_runtime(), tmp / "source");
  // The licence's object exists and carries 999 links (its own name and 998 others).
  const fs::path object = store.write_object("licence text\n", false);
  fs::create_directories(tmp / "holders");
  for (int i = 0; i < 998; ++i) fs::create_hard_link(object, tmp / "holders" / std::to_string(i));
  fs::create_hard_link(object, tmp / "one-more");

  auto outcome = publish_runtime(store.root(), runtime.input());
  ASSERT_TRUE(outcome) << outcome.error().message;
  const fs::path shard = object.native() + "-shard-00000000";
  EXPECT_EQ(test::inode_of(outcome->deployment_path / "payload/LICENSE.txt"), test::inode_of(shard));
  EXPECT_EQ(test::mode_of(shard), 0444u);
  EXPECT_EQ(outcome->objects_created, 3u);  // the shard, the shared .py object, the launcher
  EXPECT_EQ(outcome->objects_reused, 1u);

  // With one link less the object itself takes the link and counts as reused.
  TempDir tmp2;
  StoreBuilder store2(tmp2 / "store");
  const fs::path object2 = store2.write_object("licence text\n", false);
  fs::create_directories(tmp2 / "holders");
  for (int i = 0; i < 998; ++i) fs::create_hard_link(object2, tmp2 / "holders" / std::to_string(i));
  auto runtime2 = test::with_source(test::make_runtime(), tmp2 / "source");
  auto outcome2 = publish_runtime(store2.root(), runtime2.input());
  ASSERT_TRUE(outcome2) << outcome2.error().message;
  EXPECT_EQ(test::inode_of(outcome2->deployment_path / "payload/LICENSE.txt"), test::inode_of(object2));
  EXPECT_EQ(outcome2->objects_reused, 2u);
}

TEST(Publication, ADamagedDeploymentAtTheIdentityPathIsReportedAndLeftAsItIs) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  auto runtime = test::with_source(test::make_runtime(), tmp / "source");
  ASSERT_TRUE(publish_runtime(store.root(), runtime.input()));
  const fs::path deployment = store.identity_path(runtime.fixture.manifest());
  fs::remove(deployment / "payload/lib/a.py");
  test::write_bytes(deployment / "payload/lib/a.py", "print('same')\n", fs::perms(0444));
  const auto before = test::picture_of(deployment);

  auto outcome = publish_runtime(store.root(), runtime.input());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "runtime file is not hardlinked to a verified content object: payload/lib/a.py");
  EXPECT_EQ(test::picture_of(deployment), before);
}

// A source the store's own extraction left in its runtime-staging, given up to the publication.
RuntimeToPublish given_up(const test::SourcedRuntime& runtime) {
  RuntimeToPublish input = runtime.input();
  input.source_use = SourceUse::take;
  return input;
}

TEST(Publication, ASourceChangedAfterVerificationIsRefusedAndNothingIsPublished) {
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "a staged extraction given up" : "a source of the caller's");
    TempDir tmp;
    StoreBuilder store(tmp / "store");
    store.make_layout();
    const fs::path source = staged ? store.root() / "runtime-staging/extract-Test01" : tmp / "source";
    auto runtime = test::with_source(test::make_runtime(), source);
    test::write_bytes(source / "payload/LICENSE.txt", "licence texT\n");
    auto outcome = publish_runtime(store.root(), staged ? given_up(runtime) : runtime.input());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "verified source hash changed for " + (source / "payload/LICENSE.txt").native());
    EXPECT_FALSE(fs::exists(store.identity_path(runtime.fixture.manifest())));
    // No object of the signed content appeared, and the changed file is where it was.
    EXPECT_FALSE(fs::exists(store.object_path("licence text\n", false)));
    EXPECT_EQ(test::read_file(source / "payload/LICENSE.txt"), "licence texT\n");
    EXPECT_EQ(test::names_in(store.root() / "runtime-staging"),
              staged ? std::set<std::string>{"extract-Test01"} : std::set<std::string>{});
  }
}

// The store's own extraction is dropped after the publication: each file that brings new content
// becomes its object, hashed where it lies and never copied. A source anywhere else stays the
// caller's, given up or not, and is copied.
TEST(Publication, AGivenUpStagedExtractionBecomesTheObjectsAndASourceElsewhereIsCopied) {
  for (const bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "staged" : "elsewhere");
    TempDir tmp;
    StoreBuilder store(tmp / "store");
    store.make_layout();
    const fs::path source = staged ? store.root() / "runtime-staging/extract-Test01" : tmp / "source";
    auto runtime = test::with_source(test::make_runtime(), source);
    std::map<std::string, ino_t> before;
    for (const auto& file : runtime.fixture.files) before[file.path] = test::inode_of(source / file.path);

    auto outcome = publish_runtime(store.root(), given_up(runtime));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->objects_created, 3u);
    EXPECT_EQ(outcome->objects_reused, 1u);
    test::expect_published(store, runtime.fixture, outcome->deployment_path);
    auto verified = verify_deployment(store.root(), outcome->deployment_path, runtime.fixture.trusted());
    EXPECT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(test::mode_of(store.object_path("#!/bin/sh\nexec python3 \"$@\"\n", true)), 0555u);
    EXPECT_EQ(test::mode_of(store.object_path("licence text\n", false)), 0444u);
    for (const auto& file : runtime.fixture.files) {
      // lib/a.py comes first with the content lib/b.py shares: b.py is left where it was.
      const bool taken = staged && file.path != "payload/lib/b.py";
      EXPECT_EQ(fs::exists(source / file.path), !taken) << file.path;
      EXPECT_EQ(test::inode_of(outcome->deployment_path / file.path) == before[file.path], taken) << file.path;
    }
  }
}

TEST(Publication, TheFirstFaultySourceInManifestOrderIsReported) {
  // Sources are resolved and copied on several threads; the records' order still decides. In
  // manifest order: lib/a.py (shared with lib/b.py), LICENSE.txt, python/python.exe.
  struct Scene {
    const char* removed;
    const char* changed;
    const char* reported_lead;
    const char* reported;
  };
  const Scene scenes[] = {
      {"payload/python/python.exe", "payload/LICENSE.txt", "verified source hash changed for ", "payload/LICENSE.txt"},
      {"payload/lib/a.py", "payload/LICENSE.txt", "verified source is missing ", "payload/lib/a.py"},
  };
  for (const Scene& scene : scenes) {
    TempDir tmp;
    StoreBuilder store(tmp / "store");
    auto runtime = test::with_source(test::make_runtime(), tmp / "source");
    fs::remove(runtime.source_root / scene.removed);
    test::write_bytes(runtime.source_root / scene.changed, "licence texT\n");  // same size, other bytes
    auto outcome = publish_runtime(store.root(), runtime.input());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message.starts_with(std::string(scene.reported_lead) +
                                                    (runtime.source_root / scene.reported).native()))
        << outcome.error().message;
    EXPECT_FALSE(fs::exists(store.identity_path(runtime.fixture.manifest())));
  }
}

TEST(Publication, SourceRootsAndSourceFilesAreHeldToTheStorageRules) {
  TempDir tmp;
  auto runtime = test::with_source(test::make_runtime(), tmp / "source");
  // A linked source root fails before the store is touched.
  fs::create_directory_symlink(runtime.source_root, tmp / "linked");
  auto linked = runtime;
  linked.source_root = tmp / "linked";
  auto refused = publish_runtime(tmp / "store", linked.input());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "symbolic links are forbidden in runtime storage: " + (tmp / "linked").native());
  EXPECT_FALSE(fs::exists(tmp / "store"));

  // Each folder on the way to a source file is held to the rules as well, and named.
  const fs::path root = runtime.source_root;
  fs::rename(root / "payload/lib", tmp / "lib");
  fs::create_directory_symlink(tmp / "lib", root / "payload/lib");
  auto through_link = publish_runtime(tmp / "store", runtime.input());
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message,
            "symbolic links are forbidden in runtime storage: " + (root / "payload/lib").native());
  fs::remove(root / "payload/lib");
  auto missing = publish_runtime(tmp / "store", runtime.input());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "verified source is missing " + (root / "payload/lib").native() + ": No such file or directory");
}

// Sources are opened and judged on what the open shows; a name that cannot be opened is judged on
// its own look, as resolving it would have judged it.
TEST(Publication, ASourceFileThatIsNotARegularFileIsRefusedByTheResolversMessages) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // replaces payload/LICENSE.txt
    std::string lead;                           // the message up to the path
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); },
       "symbolic links are forbidden in runtime storage: ", ""},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "verified source is not a regular file: ", ""},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Windows reparse points are forbidden in runtime storage: ", ""},
      {"missing", [](const fs::path&) {}, "verified source is missing ", ": No such file or directory"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    StoreBuilder store(tmp / "store");
    auto runtime = test::with_source(test::make_runtime(), tmp / "source");
    const fs::path source = runtime.source_root / "payload/LICENSE.txt";
    fs::remove(source);
    c.make(source);
    auto outcome = publish_runtime(store.root(), runtime.input());
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message, c.lead + source.native() + c.tail) << c.name;
    EXPECT_FALSE(fs::exists(store.identity_path(runtime.fixture.manifest()))) << c.name;
    EXPECT_TRUE(test::names_in(store.root() / "runtime-staging").empty()) << c.name;
  }
}

// Objects are made with their class's mode; a process mask that takes bits away is made good.
TEST(Publication, ObjectsEndWithTheirClassesModesWhateverTheProcessMask) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  auto runtime = test::with_source(test::make_runtime(), tmp / "source");
  const mode_t mask = ::umask(0377);
  auto outcome = publish_runtime(store.root(), runtime.input());
  ::umask(mask);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(test::mode_of(store.object_path("licence text\n", false)), 0444u);
  EXPECT_EQ(test::mode_of(store.object_path("#!/bin/sh\nexec python3 \"$@\"\n", true)), 0555u);
  EXPECT_EQ(test::mode_of(outcome->deployment_path / "payload/lib/a.py"), 0444u);
  EXPECT_TRUE(verify_deployment(store.root(), outcome->deployment_path, runtime.fixture.trusted()));
}

TEST(Publication, ABatchCountsContentOfEarlierRuntimesAsReusedAndStopsAtItsFirstFailure) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  auto rename = [](const char* id) { return [id](formats::RuntimeManifest& m) { m.runtime_id = id; }; };
  auto first = test::with_source(test::make_runtime(test::default_payload(), rename("qor-first")), tmp / "s1");
  auto own_file = test::default_payload();
  own_file.push_back({"payload/own.txt", "only in the second"});
  auto second = test::with_source(test::make_runtime(own_file, rename("qor-second")), tmp / "s2");
  auto third = test::with_source(test::make_runtime(test::default_payload(), rename("qor-third")), tmp / "s3");

  EXPECT_EQ(publish_runtime_batch(store.root(), {}).error().message, "runtime publication batch cannot be empty");
  auto both = publish_runtime_batch(store.root(), {first.input(), second.input()});
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].objects_created, 3u);
  EXPECT_EQ((*both)[1].objects_created, 1u);
  EXPECT_EQ((*both)[1].objects_reused, 4u);
  EXPECT_EQ((*both)[1].disposition(), "installed");

  // A third runtime after one whose source lost a file: the first is published, the rest not.
  TempDir other;
  StoreBuilder fresh(other / "store");
  fs::remove(second.source_root / "payload/own.txt");
  auto stopped = publish_runtime_batch(fresh.root(), {first.input(), second.input(), third.input()});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "verified source is missing " + (second.source_root / "payload/own.txt").native() +
                                        ": No such file or directory");
  test::expect_published(fresh, first.fixture, fresh.identity_path(first.fixture.manifest()));
  EXPECT_FALSE(fs::exists(fresh.identity_path(second.fixture.manifest())));
  EXPECT_FALSE(fs::exists(fresh.identity_path(third.fixture.manifest())));
}

#if QOR_TEST_HOOKS
// A step hook that runs an action once at the named step.
std::string g_step;
std::function<void()> g_action;
void act_at_step(std::string_view step) {
  if (step == g_step && g_action) std::exchange(g_action, nullptr)();
}

struct StepAction {
  StepAction(std::string step, std::function<void()> action) {
    g_step = std::move(step);
    g_action = std::move(action);
    platform::set_step_hook(act_at_step);
  }
  ~StepAction() {
    platform::set_step_hook(nullptr);
    g_action = nullptr;
  }
};

// An object that appears after the scan (a writer that did not take the install lock): the same
// valid object is reused, anything else refuses the publication.
TEST(Publication, AnObjectAnotherWriterMadeFirstIsReusedWhenValidAndRefusedOtherwise) {
  for (const auto& [valid, staged] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(std::string(valid ? "valid" : "invalid") + (staged ? ", from a given-up extraction" : ""));
    TempDir tmp;
    StoreBuilder store(tmp / "store");
    store.make_layout();
    const fs::path source = staged ? store.root() / "runtime-staging/extract-Test01" : tmp / "source";
    auto runtime = test::with_source(test::make_runtime(), source);
    const fs::path object = store.object_path("licence text\n", false);
    StepAction plant("publish.staging",
                     [&] { test::write_bytes(object, valid ? "licence text\n" : "licence texT\n", fs::perms(0444)); });
    auto outcome = publish_runtime(store.root(), staged ? given_up(runtime) : runtime.input());
    if (valid) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->objects_created, 2u);
      EXPECT_EQ(outcome->objects_reused, 2u);
      test::expect_published(store, runtime.fixture, outcome->deployment_path);
      EXPECT_EQ(test::inode_of(outcome->deployment_path / "payload/LICENSE.txt"), test::inode_of(object));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, "concurrent content object hash mismatch: " + object.native());
      EXPECT_FALSE(fs::exists(store.identity_path(runtime.fixture.manifest())));
    }
    EXPECT_EQ(test::names_in(store.root() / "runtime-staging"),
              staged ? std::set<std::string>{"extract-Test01"} : std::set<std::string>{});
  }
}

// The tree is checked whole before it is renamed, though linking already looked at its files.
TEST(Publication, AFileAddedToTheTreeBeforeItsCheckStopsThePublication) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  auto runtime = test::with_source(test::make_runtime(), tmp / "source");
  StepAction plant("publish.receipts", [&] {
    for (const auto& install : fs::directory_iterator(store.root() / "runtime-staging")) {
      test::write_bytes(install.path() / "tree/payload/stray.txt", "not in the manifest");
    }
  });
  auto outcome = publish_runtime(store.root(), runtime.input());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "deployment file-count mismatch: expected 7, got 8");
  EXPECT_FALSE(fs::exists(store.identity_path(runtime.fixture.manifest())));
}

// Where the step hook is at hand: a deployment damaged between its rename and its check in place.
fs::path g_damage;
void damage_after_rename(std::string_view step) {
  if (step == "publish.rename") fs::permissions(g_damage, fs::perms::owner_write, fs::perm_options::add);
}

TEST(Publication, ADeploymentThatFailsItsCheckInPlaceIsTakenBackAgain) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  auto runtime = test::with_source(test::make_runtime(), tmp / "source");
  const fs::path deployment = store.identity_path(runtime.fixture.manifest());
  g_damage = deployment / "qorruntime/manifest.sig";
  platform::set_step_hook(damage_after_rename);
  auto outcome = publish_runtime(store.root(), runtime.input());
  platform::set_step_hook(nullptr);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "signature receipt is writable: " + g_damage.native());
  EXPECT_FALSE(fs::exists(deployment));
  EXPECT_TRUE(test::names_in(store.root() / "runtime-staging").empty());
  // Its objects stay for garbage collection.
  EXPECT_TRUE(fs::exists(store.object_path("licence text\n", false)));
}
#endif

}  // namespace
}  // namespace qor::store
