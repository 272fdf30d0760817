// Activation: planning over dependencies, the health gate, and one commit per changed selection.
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

// Keeps the plan's order, so comparing the result checks which runtime is planned first as well as
// which ones are planned.
std::vector<std::string> shas_of(const std::vector<PlannedRuntime>& plan) {
  std::vector<std::string> out;
  for (const auto& runtime : plan) out.push_back(runtime.manifest_sha256);
  return out;
}

// Pairs a hand-made catalog with a real journal under a temporary store. GoogleTest builds a new
// fixture object for each test, so generations count from an empty journal and no selection
// carries over from another test.
class RegistryActivation : public ::testing::Test {
 protected:
  // Replaces the catalog in memory and writes nothing to disk. Entries are keyed by digest, so two
  // entries must not share one: the second would be dropped by emplace.
  void use(std::vector<CatalogEntry> entries) { catalog_ = test::catalog_of(root(), std::move(entries)); }
  fs::path root() const { return tmp_ / "store"; }

  // Goes through the recording gate, so gate_.calls counts the plans that got as far as the health
  // check.
  Result<ActivationOutcome> activate(const std::string& sha) {
    return activate_with_registry_lock(root(), catalog_, sha, gate_.gate());
  }
  Result<ActivationOutcome> activate_set(const std::vector<std::string>& order, SetActivationOptions options,
                                         const AllowlistFilter& allowlisted = test::allow_all()) {
    return activate_baseline_set(root(), catalog_, order, options, allowlisted, gate_.gate());
  }
  // Reads the journal back from disk instead of trusting an outcome. An empty journal loads as
  // generation 0. The number is copied out while the temporary journal is still alive.
  std::uint64_t latest_generation() const { return latest_journal_entry(*test::load_journal(root())).generation; }

  TempDir tmp_;
  VerifiedCatalog catalog_;
  // The gate it hands out captures its address, so it has to outlive the activation. Calls pile up
  // over one test, which is why later checks look at calls.back().
  test::RecordingGate gate_;
};

// Runtime a needs k@1 and b is its one provider, so b is selected along with a, without being
// asked for by name.
TEST_F(RegistryActivation, ActivatingWhatIsAlreadySelectedCommitsNothing) {
  use({entry(digest('a'), "a", caps({{"a", "1"}}), caps({{"k", "1"}})), entry(digest('b'), "b", caps({{"k", "1"}}))});
  auto first = activate(digest('a'));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->unchanged);
  EXPECT_EQ(first->generation(), 1u);
  EXPECT_EQ(test::selected(first->resolved), test::selections({{{"a", "1"}, digest('a')}, {{"k", "1"}, digest('b')}}));
  // The provider is planned before the runtime that needs it.
  ASSERT_EQ(gate_.calls.size(), 1u);
  EXPECT_EQ(shas_of(gate_.calls[0]), (std::vector<std::string>{digest('b'), digest('a')}));
  // entry() leaves the golden manifest's version in place, which is where 1.2.3 comes from.
  EXPECT_EQ(gate_.calls[0][1], (PlannedRuntime{"a", "1.2.3", digest('a')}));

  auto again = activate(digest('a'));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->unchanged);
  EXPECT_EQ(again->generation(), 1u);
  EXPECT_EQ(again->selection_count(), 2u);
  // The gate is not asked again when the selection would stay the same, and the journal gains no
  // file.
  EXPECT_EQ(gate_.calls.size(), 1u);
  EXPECT_EQ(test::journal_names(root()).size(), 1u);
}

// Selection is per capability, not per runtime. Activating a selects it for k@1 and l@1;
// activating b then moves k@1 to b and leaves l@1 with a, so a stays selected for part of what it
// provides.
TEST_F(RegistryActivation, ProviderTakesOverOnlyTheCapabilitiesItProvides) {
  // a provides k@1 and l@1; b provides k@1 as well.
  use({entry(digest('a'), "a", caps({{"k", "1"}, {"l", "1"}})), entry(digest('b'), "b", caps({{"k", "1"}}))});
  ASSERT_TRUE(activate(digest('a')));
  auto outcome = activate(digest('b'));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(test::selected(outcome->resolved),
            test::selections({{{"k", "1"}, digest('b')}, {{"l", "1"}, digest('a')}}));
  EXPECT_EQ(outcome->generation(), 2u);
}

// Neither b nor c is selected at first, so nothing decides between them for k@1. Activating c
// records k@1 as c's, and the same request for a then succeeds.
TEST_F(RegistryActivation, UnselectedDependencyWithTwoProvidersIsAmbiguousUntilOneIsActive) {
  use({entry(digest('a'), "a", caps({{"a", "1"}}), caps({{"k", "1"}})), entry(digest('b'), "b", caps({{"k", "1"}})),
       entry(digest('c'), "c", caps({{"k", "1"}}))});
  auto ambiguous = activate(digest('a'));
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().kind<RegistryErrorKind>(), RegistryErrorKind::ambiguous_dependency);
  EXPECT_EQ(ambiguous.error().message, "ambiguous runtime dependency k@1");
  ASSERT_TRUE(activate(digest('c')));
  auto outcome = activate(digest('a'));
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The selected provider is taken, and planned again, though another one is installed.
  EXPECT_EQ(test::selected(outcome->resolved), test::selections({{{"a", "1"}, digest('a')}, {{"k", "1"}, digest('c')}}));
  EXPECT_EQ(shas_of(gate_.calls.back()), (std::vector<std::string>{digest('c'), digest('a')}));
}

// Here a needs k@1, which no entry provides, and d and e need each other.
TEST_F(RegistryActivation, RefusesAPlanItCannotComplete) {
  use({entry(digest('a'), "a", caps({{"a", "1"}}), caps({{"k", "1"}})),
       entry(digest('d'), "d", caps({{"d", "1"}}), caps({{"e", "1"}})),
       entry(digest('e'), "e", caps({{"e", "1"}}), caps({{"d", "1"}}))});
  // Success becomes a plain word, so an activation that should have failed shows up as a text
  // mismatch and error() is not read from a successful result.
  auto message_of = [&](const std::string& sha) {
    auto outcome = activate(sha);
    return outcome ? std::string("activated") : outcome.error().message;
  };
  // 64 times f is a well-formed digest, so the refusal comes from the catalog lookup and not from
  // the format check.
  EXPECT_EQ(message_of(digest('f')), "activation candidate is not in the verified catalog: " + digest('f'));
  EXPECT_EQ(message_of(digest('a')), "missing runtime dependency k@1");
  // Planning d leads to e, which leads back to d while d is still unfinished; the message names d,
  // where the loop closes.
  EXPECT_EQ(message_of(digest('d')), "runtime dependency cycle includes manifest " + digest('d'));
  EXPECT_TRUE(gate_.calls.empty());
  EXPECT_TRUE(test::journal_names(root()).empty());

  // A selected provider that is no longer installed, or no longer provides the capability.
  SelectionMap stale = test::selections({{{"k", "1"}, digest('9')}});
  // The selection map is passed in directly, so stale selections can be tried without committing
  // them to a journal first.
  EXPECT_EQ(check_activation_candidates(catalog_, stale, digest('a')).error().message,
            "selected dependency provider is absent from catalog: " + digest('9'));
  // Runtime e is in the catalog but provides e@1 alone, so the lookup succeeds and the capability
  // check refuses it.
  stale = test::selections({{{"k", "1"}, digest('e')}});
  EXPECT_EQ(check_activation_candidates(catalog_, stale, digest('a')).error().message,
            "selected runtime does not provide k@1");
}

TEST_F(RegistryActivation, RejectedHealthGateCommitsNothing) {
  use({entry(digest('a'), "a", caps({{"a", "1"}}))});
  // Calls the function directly because the fixture's helper passes the recording gate, which
  // accepts whatever it is shown.
  auto outcome = activate_with_registry_lock(root(), catalog_, digest('a'),
                                             [](const std::vector<PlannedRuntime>&, const VerifiedCatalog&) -> Status {
                                               return fail("probe exited with status 3");
                                             });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind<RegistryErrorKind>(), RegistryErrorKind::activation_rejected);
  EXPECT_EQ(outcome.error().message, "runtime activation rejected: probe exited with status 3");
  EXPECT_TRUE(test::journal_names(root()).empty());
  EXPECT_EQ(latest_generation(), 0u);
}

// The three bad sets are an empty one, one with an upper-case digit in a 64-character digest, and
// one that repeats a digest.
TEST_F(RegistryActivation, SetIsCheckedBeforeTheLockIsTaken) {
  use({entry(digest('a'), "a", caps({{"a", "1"}}))});
  EXPECT_EQ(activate_set({}, {}).error().message, "runtime activation set cannot be empty");
  EXPECT_EQ(activate_set({digest('a'), "A" + digest('a').substr(1)}, {}).error().message,
            "invalid registry manifest SHA-256");
  EXPECT_EQ(activate_set({digest('a'), digest('a')}, {}).error().message,
            "runtime activation set contains duplicate manifest identity: " + digest('a'));
  // Taking the lock needs the registry's folders, so a store root that does not exist shows that
  // the refusals came earlier.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(RegistryActivation, BaselineKeepsUnrelatedRuntimesAndDropsThoseThatShareACapability) {
  // u is unrelated; s shares k@1 with the baseline; x and y form the baseline, y needing z.
  use({entry(digest('1'), "u", caps({{"u", "1"}})), entry(digest('2'), "s", caps({{"k", "1"}, {"s", "1"}})),
       entry(digest('3'), "x", caps({{"k", "1"}})), entry(digest('4'), "y", caps({{"y", "1"}}), caps({{"z", "1"}})),
       entry(digest('5'), "z", caps({{"z", "1"}}))});
  ASSERT_TRUE(activate(digest('1')));
  ASSERT_TRUE(activate(digest('2')));
  // Runtime s loses s@1 as well as k@1, unlike a in the single activation above that kept its
  // other capability: sharing one capability with the baseline drops the whole runtime.
  auto outcome = activate_set({digest('3'), digest('4')}, {true, true});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(test::selected(outcome->resolved),
            test::selections({{{"k", "1"}, digest('3')}, {{"u", "1"}, digest('1')}, {{"y", "1"}, digest('4')},
                              {{"z", "1"}, digest('5')}}));
  EXPECT_EQ(outcome->generation(), 3u);
  // The baseline comes first in the order given, with z placed before y because y needs it, and
  // the kept runtime u is planned last.
  EXPECT_EQ(shas_of(gate_.calls.back()), (std::vector<std::string>{digest('3'), digest('5'), digest('4'), digest('1')}));

  // The same set again changes nothing; a runtime the caller does not support is not kept.
  auto again = activate_set({digest('3'), digest('4')}, {true, true});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->unchanged);
  auto filtered = activate_set({digest('3'), digest('4')}, {true, true},
                               [](const formats::RuntimeManifest& m) { return m.runtime_id != "u"; });
  ASSERT_TRUE(filtered);
  EXPECT_EQ(find_selection(filtered->resolved, "u", "1"), nullptr);
  // The two activations and the first set made generations 1 to 3. The repeated set used none, so
  // dropping u is generation 4.
  EXPECT_EQ(filtered->generation(), 4u);
}

TEST_F(RegistryActivation, SetOptionsDecideWhatTheNewSelectionStartsFrom) {
  use({entry(digest('1'), "u", caps({{"u", "1"}})), entry(digest('2'), "p", caps({{"k", "1"}})),
       entry(digest('3'), "q", caps({{"k", "1"}, {"q", "1"}}))});
  ASSERT_TRUE(activate(digest('1')));
  // With the second option false, u is not carried over although it was selected at generation 1.
  auto empty_start = activate_set({digest('2')}, {true, false});
  ASSERT_TRUE(empty_start) << empty_start.error().message;
  EXPECT_EQ(test::selected(empty_start->resolved), test::selections({{{"k", "1"}, digest('2')}}));

  // Later runtimes of the order win the capabilities they share with earlier ones.
  auto later_wins = activate_set({digest('2'), digest('3')}, {false, false});
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(test::selected(later_wins->resolved),
            test::selections({{{"k", "1"}, digest('3')}, {{"q", "1"}, digest('3')}}));
}

}  // namespace
}  // namespace qor::store
