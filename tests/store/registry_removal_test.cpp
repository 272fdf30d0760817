// Rollback and the uninstall check: what each commits, refuses or removes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_fixture.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::caps;
using test::digest;
using test::entry;
using test::TempDir;

// Each test gets a fresh temporary root and a hand-made catalog. The catalog can be edited without
// touching the store, which is how a test models a runtime that is gone although a generation
// still selects it. The default catalog_ has not been set up for this root, so the tests call
// use() first.
class RegistryRemoval : public ::testing::Test {
 protected:
  // Builds the catalog for root() because registry calls refuse a catalog whose root differs from
  // theirs. It replaces the previous entries and creates nothing on disk.
  void use(std::vector<CatalogEntry> entries) { catalog_ = test::catalog_of(root(), std::move(entries)); }
  fs::path root() const { return tmp_ / "store"; }
  // The ASSERT macro needs a void function and on failure leaves just this helper, so the calling
  // test runs on.
  void activate(const std::string& sha) {
    auto outcome = activate_with_registry_lock(root(), catalog_, sha, test::accept_all());
    ASSERT_TRUE(outcome) << outcome.error().message;
  }
  // Folds the result into one string, so a test can compare refusals directly. Success reads
  // "removed" because check_uninstall_allowed deletes the runtime's deployment once it allows the
  // uninstall; it is not a dry run.
  std::string uninstall_refusal(const std::string& sha, ProtectedCapabilities options = {}) {
    auto outcome = check_uninstall_allowed(root(), catalog_, sha, {}, options);
    return outcome ? std::string("removed") : outcome.error().message;
  }

  TempDir tmp_;
  VerifiedCatalog catalog_;
};

using RegistryRollback = RegistryRemoval;
using RegistryUninstall = RegistryRemoval;

TEST_F(RegistryRollback, WithoutCommitsNothingChanges) {
  use({});
  auto outcome = rollback_registry(root(), catalog_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // With no earlier selection to return to, rollback succeeds as a no-op: generation 0, and no
  // journal entry is written.
  EXPECT_TRUE(outcome->unchanged);
  EXPECT_EQ(outcome->generation(), 0u);
  EXPECT_TRUE(test::journal_names(root()).empty());
}

TEST_F(RegistryRollback, EachRollbackIsANewGenerationWithTheSelectionBeforeTheLatest) {
  use({entry(digest('a'), "a", caps({{"k", "1"}})), entry(digest('b'), "b", caps({{"k", "1"}}))});
  activate(digest('a'));
  auto first = rollback_registry(root(), catalog_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->unchanged);
  // Generation 1 selected a. Before it came the empty registry, so generation 2 commits an empty
  // selection rather than deleting generation 1.
  EXPECT_EQ(first->generation(), 2u);
  EXPECT_EQ(first->selection_count(), 0u);

  activate(digest('b'));  // generation 3: k@1 -> b
  auto second = rollback_registry(root(), catalog_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation(), 4u);
  EXPECT_EQ(second->selection_count(), 0u);
  // The latest is now 4, so this rollback takes the selection of 3, which is b. A second rollback
  // therefore undoes the first instead of going further back in history.
  auto third = rollback_registry(root(), catalog_);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->generation(), 5u);
  EXPECT_EQ(test::selected(third->resolved), test::selections({{{"k", "1"}, digest('b')}}));
}

TEST_F(RegistryRollback, TargetSelectingARuntimeNoLongerInstalledCommitsNothing) {
  use({entry(digest('a'), "a", caps({{"k", "1"}})), entry(digest('b'), "b", caps({{"k", "1"}}))});
  activate(digest('a'));
  activate(digest('b'));
  // Generation 2 selects b and still resolves; the rollback target, generation 1, selects a and no
  // longer does.
  catalog_.entries.erase(digest('a'));
  auto outcome = rollback_registry(root(), catalog_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "selected runtime is absent from verified catalog: " + digest('a'));
  // The two names are the two activations; the refused rollback added none.
  EXPECT_EQ(test::journal_names(root()).size(), 2u);
}

TEST_F(RegistryUninstall, ProtectedCapabilitiesAreParsedStrictly) {
  auto parse = [](std::vector<std::pair<std::string, std::string>> pairs) {
    auto parsed = parse_protected_capabilities(caps(std::move(pairs)));
    return parsed ? std::string("ok") : parsed.error().message;
  };
  EXPECT_EQ(parse({}), "ok");
  EXPECT_EQ(parse({{"Model", "1"}}), "invalid protected capability ID: Model");
  // Versions are stricter here than in a snapshot, whose structural check accepts the capital
  // letter in 1.0+Build_7.x.
  EXPECT_EQ(parse({{"model", "1.0-Beta"}}), "invalid protected capability version: 1.0-Beta");
  // model@2 is a different key; the second model@1 is what fails. Repeats are refused, not merged.
  EXPECT_EQ(parse({{"model", "1"}, {"model", "2"}, {"model", "1"}}), "duplicate protected capability model@1");
  // Input order is free, as the keys end up in a sorted set. Parsing also leaves rollback
  // protection switched on.
  auto parsed = parse_protected_capabilities(caps({{"m", "2"}, {"m", "1"}}));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->protect_rollback_target);
  EXPECT_EQ(parsed->capabilities, (std::set<CapabilityKey>{{"m", "1"}, {"m", "2"}}));
}

TEST_F(RegistryUninstall, IncompleteCatalogOrUnknownCandidateIsRefusedBeforeTheLock) {
  use({entry(digest('a'), "a", caps({{"k", "1"}}))});
  EXPECT_EQ(uninstall_refusal(digest('b')), "uninstall candidate is not in the verified catalog: " + digest('b'));
  // Now a itself is asked for, so the missing candidate can't be the cause: an incomplete catalog
  // might lack a runtime that depends on it.
  catalog_.complete = false;
  EXPECT_EQ(uninstall_refusal(digest('a')), "runtime uninstall requires a complete receipt-rebuilt catalog");
  // Neither refusal got as far as creating the store folder.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(RegistryUninstall, RuntimeStillNeededIsInUse) {
  // a and b provide k@1; c provides j@1, which d needs; e provides m@1 alone, f provides m@2.
  use({entry(digest('a'), "a", caps({{"k", "1"}})), entry(digest('b'), "b", caps({{"k", "1"}})),
       entry(digest('c'), "c", caps({{"j", "1"}})), entry(digest('d'), "d", caps({{"d", "1"}}), caps({{"j", "1"}})),
       entry(digest('e'), "e", caps({{"m", "1"}})), entry(digest('f'), "f", caps({{"m", "2"}}))});
  // Generation 1 selects a and generation 2 selects b, which makes b current and a the rollback
  // target.
  activate(digest('a'));
  activate(digest('b'));
  const std::string lead = "runtime is still in use: ";
  auto refused = check_uninstall_allowed(root(), catalog_, digest('b'), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind<RegistryErrorKind>(), RegistryErrorKind::in_use);
  EXPECT_EQ(refused.error().message, lead + "b@1.2.3 is selected by the current registry generation");
  // The false turns off protection of the rollback target, but the current selection stays
  // protected.
  EXPECT_EQ(uninstall_refusal(digest('b'), {{}, false}), lead + "b@1.2.3 is selected by the current registry generation");
  // b also provides k@1, so a is held back by its place as rollback target, not as a sole
  // provider.
  EXPECT_EQ(uninstall_refusal(digest('a')), lead + "a@1.2.3 is the immediate rollback target");
  // c is inactive, and so is d, which needs what only c provides.
  EXPECT_EQ(uninstall_refusal(digest('c')), lead + "c@1.2.3 is the sole provider of j@1 required by d@1.2.3");
  // m@1 protected: e is its only provider; f's m@2 does not count as another.
  EXPECT_EQ(uninstall_refusal(digest('e'), {{{"m", "1"}}, true}),
            lead + "e@1.2.3 is the sole provider of protected model capability m@1");
}

TEST_F(RegistryUninstall, CurrentRegistryThatDoesNotResolveBlocksEveryUninstall) {
  use({entry(digest('a'), "a", caps({{"k", "1"}})), entry(digest('b'), "b", caps({{"b", "1"}}))});
  activate(digest('a'));
  catalog_.entries.erase(digest('a'));
  // b has no tie to a, yet it is refused: the current registry must resolve before anyone can tell
  // which runtimes are in use.
  EXPECT_EQ(uninstall_refusal(digest('b')), "selected runtime is absent from verified catalog: " + digest('a'));
}

}  // namespace
}  // namespace qor::store
