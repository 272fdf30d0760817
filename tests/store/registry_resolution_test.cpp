// Selection resolution: the rule every selection must satisfy against the catalog, in its order.
#include <gtest/gtest.h>

#include <string>

#include "registry_fixture.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::caps;
using test::digest;
using test::entry;
using test::TempDir;

// Gives "ok" or the message of the first rule that failed, so a test can break two rules at once
// and see which is checked first.
std::string rule_of(const VerifiedCatalog& catalog, const SelectionMap& map) {
  auto resolved = resolve_selection_dependencies(catalog, map);
  return resolved ? std::string("ok") : resolved.error().message;
}

TEST(RegistryResolution, SelectionCountIsCheckedBeforeAnyLookup) {
  VerifiedCatalog catalog = test::catalog_of("/store", {});
  SelectionMap map;
  // One selection above the limit, and every one names a runtime that the empty catalog lacks. The
  // map breaks both rules, so the message proves the count comes first.
  for (int i = 0; i < 4097; ++i) map.emplace(CapabilityKey{"cap" + std::to_string(i), "1"}, digest('a'));
  EXPECT_EQ(rule_of(catalog, map), "registry selection count exceeds 4096");
  // At exactly 4096 the count passes and the lookup is what fails.
  map.erase(map.begin());
  EXPECT_EQ(rule_of(catalog, map), "selected runtime is absent from verified catalog: " + digest('a'));
}

TEST(RegistryResolution, AppliesEachRuleInItsOrder) {
  // a needs k@1; b provides k@1 and k@2 needs nothing; c provides k@2 only; d and e need each other.
  VerifiedCatalog catalog = test::catalog_of(
      "/store", {entry(digest('a'), "a", caps({{"a", "1"}}), caps({{"k", "1"}})),
                 entry(digest('b'), "b", caps({{"k", "1"}, {"k", "2"}})), entry(digest('c'), "c", caps({{"k", "2"}})),
                 entry(digest('d'), "d", caps({{"d", "1"}}), caps({{"e", "1"}})),
                 entry(digest('e'), "e", caps({{"e", "1"}}), caps({{"d", "1"}}))});
  // c is in the catalog but provides k@2, so being installed is not enough to be selected for k@1.
  EXPECT_EQ(rule_of(catalog, test::selections({{{"k", "1"}, digest('c')}})),
            "runtime " + digest('c') + " does not provide selected capability k@1");
  // b could provide k@1 and is selected, but for k@2. A dependency is met by a selection of that
  // exact capability and version, not by what a selected runtime could offer.
  EXPECT_EQ(rule_of(catalog, test::selections({{{"a", "1"}, digest('a')}, {{"k", "2"}, digest('b')}})),
            "missing runtime dependency k@1");
  EXPECT_EQ(rule_of(catalog, test::selections({{{"a", "1"}, digest('a')}, {{"k", "1"}, digest('b')}})), "ok");
  // d and e satisfy each other's dependency, so the missing-dependency rule passes and the cycle
  // is what remains to be found.
  auto cycle = resolve_selection_dependencies(catalog, test::selections({{{"d", "1"}, digest('d')}, {{"e", "1"}, digest('e')}}));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().kind<RegistryErrorKind>(), RegistryErrorKind::dependency_cycle);
  EXPECT_EQ(cycle.error().message, "runtime dependency cycle includes manifest " + digest('d'));
}

TEST(RegistryResolution, ResolvedSnapshotPairsEachCapabilityWithItsRuntime) {
  VerifiedCatalog catalog = test::catalog_of("/store", {entry(digest('b'), "b", caps({{"k", "1"}, {"k", "2"}}))});
  // The snapshot is built in memory, so resolving it needs no store at /store.
  Snapshot snapshot = build_registry_snapshot(
      7, test::golden_target(), test::selections({{{"k", "1"}, digest('b')}, {{"k", "2"}, digest('b')}}));
  auto resolved = resolve_registry_selections(snapshot, catalog);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->generation, 7u);
  // Selections are counted by capability, so one runtime chosen for two versions counts twice.
  EXPECT_EQ(resolved->selection_count(), 2u);
  // Must stop the test on failure, as the next line dereferences the result. An unselected version
  // gives a null pointer, not an error.
  ASSERT_NE(find_selection(*resolved, "k", "2"), nullptr);
  EXPECT_EQ(find_selection(*resolved, "k", "2")->runtime_id, "b");
  EXPECT_EQ(find_selection(*resolved, "k", "3"), nullptr);
}

TEST(RegistryResolution, StoreWithoutCommitsReadsAsGenerationZero) {
  TempDir tmp;
  VerifiedCatalog catalog = test::catalog_of(tmp / "store", {});
  // The store folder does not exist yet. That is no error: it reads as generation 0 with nothing
  // selected, the state the first commit builds on.
  auto current = read_current_registry(tmp / "store", catalog);
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->generation, 0u);
  EXPECT_EQ(current->selection_count(), 0u);
}

TEST(RegistryResolution, CatalogOfAnotherRootIsRefusedBeforeAnyFolderIsMade) {
  TempDir tmp;
  VerifiedCatalog catalog = test::catalog_of(tmp / "other", {});
  auto current = read_current_registry(tmp / "store", catalog);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().message, "runtime catalog root " + (tmp / "other").native() +
                                           " does not match registry root " + (tmp / "store").native());
  // The roots are compared first, so a mismatched catalog leaves no trace on disk.
  EXPECT_FALSE(fs::exists(tmp / "store"));
  // Separators and single dots do not matter.
  catalog.root = tmp.path().native() + "/./store/";
  // The root now reads "/./store/" where the registry has "/store"; the comparison is on the
  // normalized path, not on the raw text.
  EXPECT_TRUE(read_current_registry(tmp / "store", catalog));
}

}  // namespace
}  // namespace qor::store
