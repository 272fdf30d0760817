// A real process killed at every named step of a registry commit: the next registry operation
// takes the lock the dead process held, finds the old generation or the new one whole, deletes
// what the crash left behind and commits on from there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "registry_fixture.hpp"
#include "support/step_kill.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::caps;
using test::digest;
using test::entry;
using test::TempDir;

#if QOR_TEST_HOOKS

struct RegistryCrashStep {
  std::string step;  // without its "registry." lead
  bool committed;    // whether the new generation must be there afterwards
  bool sealed;       // whether its commit file is read-only already
};

void PrintTo(const RegistryCrashStep& step, std::ostream* out) { *out << step.step; }

std::string registry_step_name(const ::testing::TestParamInfo<RegistryCrashStep>& info) { return "After_" + info.param.step; }

class RegistryCrash : public ::testing::TestWithParam<RegistryCrashStep> {};

TEST_P(RegistryCrash, NextOperationFindsAWholeGenerationAndCommitsOn) {
  const RegistryCrashStep& crash = GetParam();
  TempDir tmp;
  const fs::path root = tmp / "store";
  const VerifiedCatalog catalog =
      test::catalog_of(root, {entry(digest('a'), "a", caps({{"a", "1"}})), entry(digest('b'), "b", caps({{"b", "1"}}))});
  test::run_killed_at("registry." + crash.step,
                      [&] { (void)activate_with_registry_lock(root, catalog, digest('a'), test::accept_all()); });

  const std::set<std::string> left = test::journal_names(root);
  ASSERT_EQ(left.size(), 1u);
  const std::string name = *left.begin();
  EXPECT_EQ(name.starts_with(".pending-"), !crash.committed) << name;
  if (crash.committed) {
    struct stat st {};
    ASSERT_EQ(::stat((test::commits_of(root) / name).c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & 0222) == 0, crash.sealed) << std::oct << st.st_mode;
  }

  auto current = read_current_registry(root, catalog);
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->generation, crash.committed ? 1u : 0u);
  EXPECT_EQ(test::selected(*current),
            crash.committed ? test::selections({{{"a", "1"}, digest('a')}}) : SelectionMap{});

  auto next = activate_with_registry_lock(root, catalog, digest('b'), test::accept_all());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->generation(), crash.committed ? 2u : 1u);
  const std::set<std::string> names = test::journal_names(root);
  EXPECT_EQ(names.size(), crash.committed ? 2u : 1u);
  for (const std::string& commit : names) EXPECT_TRUE(parse_commit_file_name(commit)) << commit;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, RegistryCrash,
                         testing::Values(RegistryCrashStep{"created", false, false},
                                         RegistryCrashStep{"pending", false, false},
                                         RegistryCrashStep{"published", true, false},
                                         RegistryCrashStep{"sealed", true, true}),
                         registry_step_name);

#endif

}  // namespace
}  // namespace qor::store
