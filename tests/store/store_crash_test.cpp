// A real process killed at every named step of publication, repair and uninstall: the next
// store-changing operation must find the old deployment or the new one, byte for byte, and leave
// nothing in runtime-staging but names that are not the store's.
#include <gtest/gtest.h>

#include <string>

#include "lifecycle_fixture.hpp"
#include "support/step_kill.hpp"
#include "store/lifecycle.hpp"
#include "store/publication.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::StoreBuilder;
using test::TempDir;

#if QOR_TEST_HOOKS

using test::run_killed_at;

struct CrashStep {
  std::string step;  // without its "publish." / "repair." / "uninstall." lead
  bool committed;    // whether the new deployment must be there afterwards
};

void PrintTo(const CrashStep& step, std::ostream* out) { *out << step.step; }

std::string store_step_name(const ::testing::TestParamInfo<CrashStep>& info) {
  std::string name = "After_" + info.param.step;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

class StoreCrash : public ::testing::TestWithParam<CrashStep> {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<test::SourcedRuntime>(test::with_source(
        test::make_runtime({{"payload/LICENSE.txt", "licence text\n"},
                            {"payload/lib/a.py", "print('same')\n"},
                            {"payload/lib/b.py", "print('same')\n"},
                            {"payload/lib/deep/c.bin", std::string(70000, 'c')},
                            {"payload/python/python.exe", "#!/bin/sh\nexec python3 \"$@\"\n", true}}),
        tmp_ / "source"));
    witness_ = std::make_unique<test::SourcedRuntime>(test::with_source(
        test::make_runtime({{"payload/LICENSE.txt", "witness licence\n"}, {"payload/python/python.exe", "w", true}},
                           [](formats::RuntimeManifest& m) { m.runtime_id = "qor-witness"; }),
        tmp_ / "witness"));
    deployment_ = store_.identity_path(runtime_->fixture.manifest());
    // A name that is not the store's: every recovery must leave it alone.
    store_.make_layout();
    test::write_bytes(staging() / "extract-Keep01/payload/x", "extraction in progress");
  }

  fs::path staging() const { return store_.root() / "runtime-staging"; }
  std::vector<formats::TrustedPublisher> trusted() const { return runtime_->fixture.trusted(); }

  void publish_runtime_now() {
    auto published = publish_runtime(store_.root(), runtime_->input());
    ASSERT_TRUE(published) << published.error().message;
  }

  // The next store-changing operation: publishing an unrelated runtime, which recovers first.
  void run_next_operation() {
    auto next = publish_runtime(store_.root(), witness_->input());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->disposition(), "installed");
    EXPECT_EQ(test::names_in(staging()), std::set<std::string>{"extract-Keep01"});
    test::expect_published(store_, witness_->fixture, next->deployment_path);
  }

  // A fresh copy of the runtime's source as a manager's extraction in the store's runtime-staging,
  // given up to the publication.
  RuntimeToPublish given_up_extraction(const std::string& name) const {
    const fs::path extraction = staging() / name;
    fs::copy(runtime_->source_root, extraction, fs::copy_options::recursive);
    return {runtime_->authenticated, runtime_->fixture.files.size(), extraction, SourceUse::take};
  }

  void expect_new_deployment() {
    test::expect_published(store_, runtime_->fixture, deployment_);
    auto verified = verify_deployment(store_.root(), deployment_, trusted());
    EXPECT_TRUE(verified) << verified.error().message;
  }

  TempDir tmp_;
  StoreBuilder store_{tmp_ / "store"};
  std::unique_ptr<test::SourcedRuntime> runtime_;
  std::unique_ptr<test::SourcedRuntime> witness_;
  fs::path deployment_;
};

using PublishKilled = StoreCrash;
using RepairKilled = StoreCrash;
using UninstallKilled = StoreCrash;

TEST_P(PublishKilled, LeavesNoDeploymentOrTheWholeNewOne) {
  run_killed_at("publish." + GetParam().step, [&] { (void)publish_runtime(store_.root(), runtime_->input()); });
  run_next_operation();
  if (GetParam().committed) {
    expect_new_deployment();
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(deployment_)));
  }
  // The runtime can still be published, or is found published.
  publish_runtime_now();
  expect_new_deployment();
}

// The same when the files of a staged extraction become the objects: what the killed run left of
// its extraction is the manager's to sweep; the store holds no deployment or the whole new one.
TEST_P(PublishKilled, FromAGivenUpExtractionLeavesNoDeploymentOrTheWholeNewOne) {
  const RuntimeToPublish input = given_up_extraction("extract-Take01");
  run_killed_at("publish." + GetParam().step, [&] { (void)publish_runtime(store_.root(), input); });
  fs::remove_all(staging() / "extract-Take01");
  run_next_operation();
  if (GetParam().committed) {
    expect_new_deployment();
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(deployment_)));
  }
  auto again = publish_runtime(store_.root(), given_up_extraction("extract-Take02"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->disposition(), GetParam().committed ? "alreadyInstalled" : "installed");
  fs::remove_all(staging() / "extract-Take02");
  expect_new_deployment();
}

INSTANTIATE_TEST_SUITE_P(StoreCrash, PublishKilled,
                         ::testing::Values(CrashStep{"objects", false}, CrashStep{"staging", false},
                                           CrashStep{"links", false}, CrashStep{"receipts", false},
                                           CrashStep{"folders", false}, CrashStep{"rename", true},
                                           CrashStep{"checked", true}),
                         store_step_name);

TEST_P(RepairKilled, LeavesTheDamagedDeploymentOrTheRepairedOne) {
  publish_runtime_now();
  // Damaged: one file written over, one missing, one extra.
  fs::remove(deployment_ / "payload/lib/a.py");
  test::write_bytes(deployment_ / "payload/lib/a.py", "print('changed')\n", fs::perms(0644));
  fs::remove(deployment_ / "payload/lib/deep/c.bin");
  test::write_bytes(deployment_ / "payload/extra", "extra");
  const auto damaged = test::picture_of(deployment_);

  run_killed_at("repair." + GetParam().step, [&] { (void)repair_deployment(store_.root(), deployment_, trusted()); });
  run_next_operation();
  if (GetParam().committed) {
    expect_new_deployment();
  } else {
    EXPECT_EQ(test::picture_of(deployment_), damaged);
  }
  auto repaired = repair_deployment(store_.root(), deployment_, trusted());
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_EQ(repaired->disposition(), GetParam().committed ? "alreadyHealthy" : "repaired");
  expect_new_deployment();
}

INSTANTIATE_TEST_SUITE_P(StoreCrash, RepairKilled,
                         ::testing::Values(CrashStep{"receipt", false}, CrashStep{"transaction", false},
                                           CrashStep{"tree", false}, CrashStep{"backup", false},
                                           CrashStep{"rename", false}, CrashStep{"marker", true},
                                           CrashStep{"backup-removed", true}, CrashStep{"retired", true},
                                           CrashStep{"cleaned", true}),
                         store_step_name);

TEST_P(UninstallKilled, LeavesTheDeploymentOrNone) {
  publish_runtime_now();
  const auto published = test::picture_of(deployment_);

  run_killed_at("uninstall." + GetParam().step,
                [&] { (void)uninstall_deployment(store_.root(), deployment_, trusted()); });
  run_next_operation();
  if (GetParam().committed) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(deployment_)));
    // The objects stay for garbage collection.
    EXPECT_TRUE(fs::exists(store_.object_path("licence text\n", false)));
  } else {
    EXPECT_EQ(test::picture_of(deployment_), published);
    expect_new_deployment();
    auto removed = uninstall_deployment(store_.root(), deployment_, trusted());
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(deployment_)));
  }
}

INSTANTIATE_TEST_SUITE_P(StoreCrash, UninstallKilled,
                         ::testing::Values(CrashStep{"receipt", false}, CrashStep{"transaction", false},
                                           CrashStep{"backup", false}, CrashStep{"marker", true},
                                           CrashStep{"backup-removed", true}, CrashStep{"retired", true},
                                           CrashStep{"cleaned", true}),
                         store_step_name);

#else

TEST(StoreCrash, NeedsTheTestHooks) { GTEST_SKIP() << "built without QOR_TEST_HOOKS"; }

#endif

}  // namespace
}  // namespace qor::store
