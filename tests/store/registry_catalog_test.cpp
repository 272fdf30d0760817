// The verified catalog: entries rebuilt from the store's receipts, issues for what was found and
// not admitted, the compatibility rule, and the host identity's lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_fixture.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Varies the accelerators and the device family and keeps the golden host's other values. The
// result is dereferenced unchecked, so the arguments must be ones from_target accepts.
HostIdentity host_with(std::vector<std::string> accelerators, std::string family = "snapdragon-x2") {
  return *HostIdentity::from_target("windows", "arm64", std::move(accelerators), std::move(family), {"cp312-win_arm64"});
}

// The store folder is not created here. A missing store counts as one without runtimes, not as an
// error.
TEST(RegistryCatalog, StoreWithoutRuntimesIsCompleteAndEmpty) {
  TempDir tmp;
  auto catalog = rebuild_verified_catalog(test::golden_host(), tmp / "store", {});
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_TRUE(catalog->entries.empty());
  EXPECT_TRUE(catalog->issues.empty());
  EXPECT_TRUE(catalog->complete);
  EXPECT_EQ(catalog->root, tmp / "store");
}

// Both runtimes are really published, then one is spoiled on disk, so the rebuild has to verify
// the bytes it finds instead of relying on the earlier publication.
TEST(RegistryCatalog, DeploymentThatDoesNotVerifyIsAnIssueAndLeavesTheCatalogIncomplete) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  auto good = test::runtime_named("qor-good", test::caps({{"good", "1"}}));
  auto damaged = test::runtime_named("qor-damaged", test::caps({{"damaged", "1"}}));
  auto outcomes = test::publish_all(root, tmp / "sources", {good, damaged});
  ASSERT_EQ(outcomes.size(), 2u);
  // The other runtime's signature: well formed, but not over these bytes.
  const fs::path signature = outcomes[1].deployment_path / "qorruntime/manifest.sig";
  fs::remove(signature);
  test::write_bytes(signature, good.signed_manifest.signature_file, fs::perms(0444));

  // One bad deployment does not fail the rebuild as a whole: the call succeeds and reports it
  // through issues and the complete flag.
  VerifiedCatalog catalog = test::rebuilt_catalog(root, good.trusted());
  // Asserted rather than expected, because begin() is dereferenced next.
  ASSERT_EQ(catalog.entries.size(), 1u);
  const CatalogEntry& entry = catalog.entries.begin()->second;
  EXPECT_EQ(entry.manifest_sha256, outcomes[0].manifest_sha256);
  EXPECT_EQ(entry.runtime_id, "qor-good");
  EXPECT_EQ(entry.runtime_version, "1.2.3");
  EXPECT_EQ(entry.deployment_path, outcomes[0].deployment_path);
  EXPECT_EQ(entry.manifest, good.manifest());
  ASSERT_EQ(catalog.issues.size(), 1u);
  EXPECT_EQ(catalog.issues[0].path, outcomes[1].deployment_path);
  // Compares the lead alone; what follows it is the verifier's own reason.
  EXPECT_TRUE(catalog.issues[0].message.starts_with("installed receipt verification failed: "))
      << catalog.issues[0].message;
  EXPECT_FALSE(catalog.complete);
}

// Here complete stays true although no entry is admitted: a runtime meant for another host was
// still read and understood, while a deployment that fails to verify leaves a gap in what is
// known.
TEST(RegistryCatalog, IncompatibleRuntimeIsAnIssueSortedByPathButTheCatalogStaysComplete) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  auto first = test::runtime_named("qor-a", test::caps({{"a-cap", "1"}}));
  auto second = test::runtime_named("qor-b", test::caps({{"b-cap", "1"}}));
  auto outcomes = test::publish_all(root, tmp / "sources", {first, second});
  ASSERT_EQ(outcomes.size(), 2u);

  // The host offers just cpu, while the golden manifest asks for qualcomm-qnn.
  auto catalog = rebuild_verified_catalog(host_with({"cpu"}), root, first.trusted());
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->entries.empty());
  EXPECT_TRUE(catalog->complete);
  // Both runtimes get the same text, so the paths alone tell the two issues apart and show their
  // order.
  const std::string text = "runtime target is incompatible: accelerator qualcomm-qnn is unavailable";
  EXPECT_EQ(catalog->issues, (std::vector<CatalogIssue>{{outcomes[0].deployment_path, text},
                                                        {outcomes[1].deployment_path, text}}));

  // A discovery issue under a later path comes after a compatibility issue under an earlier one.
  fs::create_symlink(tmp.path(), root / "runtimes/zz-link");
  catalog = rebuild_verified_catalog(host_with({"cpu"}), root, first.trusted());
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->issues.size(), 3u);
  EXPECT_EQ(catalog->issues[0].path, outcomes[0].deployment_path);
  EXPECT_EQ(catalog->issues[2].path, root / "runtimes/zz-link");
  // The link alone changes this flag: the same store without it gave a complete catalog above.
  EXPECT_FALSE(catalog->complete);
}

// The first case breaks both OS and CPU and expects the OS message, which fixes the order of those
// two checks. The device family message names the host's family, not the manifest's list.
TEST(RegistryCatalog, CompatibilityRulesApplyInOrder) {
  struct Case {
    const char* name;
    void (*edit)(formats::RuntimeManifest&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"OsAndCpu", [](formats::RuntimeManifest& m) { m.target.os = "linux", m.target.cpu = "x86_64"; },
       "runtime target is incompatible: OS linux does not match windows"},
      {"Cpu", [](formats::RuntimeManifest& m) { m.target.cpu = "x86_64"; },
       "runtime target is incompatible: CPU x86_64 does not match arm64"},
      {"DeviceFamily", [](formats::RuntimeManifest& m) { m.target.device_families = {"other-a", "other-b"}; },
       "runtime target is incompatible: device family snapdragon-x2 is unsupported"},
      {"PythonAbi", [](formats::RuntimeManifest& m) { m.python_abi = "cp311-win_arm64"; },
       "runtime target is incompatible: Python ABI cp311-win_arm64 is unavailable"},
  };
  for (const auto& c : cases) {
    // A fresh golden manifest for each case keeps one edit from leaking into the next.
    formats::RuntimeManifest m = test::golden_manifest();
    c.edit(m);
    auto checked = check_runtime_compatibility(test::golden_host(), m);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().kind<RegistryErrorKind>(), RegistryErrorKind::incompatible_target) << c.name;
    EXPECT_EQ(checked.error().message, c.expected) << c.name;
  }
  // The unedited manifest passes on the same host, so the refusals above come from the edits.
  EXPECT_TRUE(check_runtime_compatibility(test::golden_host(), test::golden_manifest()));
}

// Digests are compared without folding case and in full: 64 times A does not find the entry for 64
// times a, and a single a does not match as a prefix.
TEST(RegistryCatalog, LookupsCompareExactBytes) {
  using test::digest;
  VerifiedCatalog catalog = test::catalog_of("/store", {test::entry(digest('a'), "one", test::caps({{"k", "1"}})),
                                                        test::entry(digest('b'), "two", test::caps({{"k", "2"}})),
                                                        test::entry(digest('c'), "three", test::caps({{"k", "1"}}))});
  ASSERT_NE(catalog_entry_for_manifest(catalog, digest('a')), nullptr);
  EXPECT_EQ(catalog_entry_for_manifest(catalog, digest('A')), nullptr);
  EXPECT_EQ(catalog_entry_for_manifest(catalog, "a"), nullptr);

  auto ids = [](const std::vector<const CatalogEntry*>& entries) {
    std::vector<std::string> out;
    for (const CatalogEntry* e : entries) out.push_back(e->runtime_id);
    return out;
  };
  // The vectors are compared in order, and one before three is also digest order, a before c. The
  // version is part of the key, so two, which provides k@2, is left out.
  EXPECT_EQ(ids(providers_of_capability(catalog, {"k", "1"})), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(ids(providers_of_capability(catalog, {"k", "2"})), (std::vector<std::string>{"two"}));
  EXPECT_TRUE(providers_of_capability(catalog, {"k", "3"}).empty());
}

TEST(RegistryCatalog, BoundsAndChecksTheHostIdentityLists) {
  std::vector<std::string> too_many;
  // Makes 33 names, one over the limit, and puts a malformed one first, so the expected message
  // shows that the count is checked before the names.
  for (int i = 0; i < 33; ++i) too_many.push_back(i == 0 ? "Bad" : "acc" + std::to_string(i));
  EXPECT_EQ(validate_host_identity_list(too_many, "host accelerator").error().message,
            "host accelerator count must be between 1 and 32");
  EXPECT_EQ(validate_host_identity_list({}, "host Python ABI").error().message,
            "host Python ABI count must be between 1 and 32");
  // This list holds both a malformed name and a repeated one; the malformed name, which comes
  // earlier, is reported.
  EXPECT_EQ(validate_host_identity_list({"cpu", "Bad", "cpu"}, "host accelerator").error().message,
            "invalid host accelerator: Bad");
  EXPECT_EQ(validate_host_identity_list({"cpu", "npu", "cpu"}, "host accelerator").error().message,
            "duplicate host accelerator: cpu");
  // Success returns a sorted set, so the caller's order is lost. Dots, underscores and digits are
  // accepted in names.
  EXPECT_EQ(*validate_host_identity_list({"z", "a.b", "m_1"}, "host accelerator"),
            (std::set<std::string>{"a.b", "m_1", "z"}));

  // The accelerator list is fixed to a valid one, so a refusal has to come from the four values
  // passed in.
  auto from = [](std::string os, std::string cpu, std::string family, std::vector<std::string> abis) {
    auto host = HostIdentity::from_target(std::move(os), std::move(cpu), {"cpu"}, std::move(family), std::move(abis));
    return host ? std::string("ok") : host.error().message;
  };
  // These calls mend one value at a time while later ones stay wrong, so each message shows which
  // check runs first: OS, CPU, device family, then Python ABIs.
  EXPECT_EQ(from("Windows", "ARM64", "x", {}), "invalid host OS: Windows");
  EXPECT_EQ(from("windows", "ARM64", "X", {}), "invalid host CPU: ARM64");
  EXPECT_EQ(from("windows", "arm64", std::string(129, 'x'), {}), "invalid host device family: " + std::string(129, 'x'));
  EXPECT_EQ(from("windows", "arm64", "x", {}), "host Python ABI count must be between 1 and 32");
  // A family of 128 characters is the longest accepted; the 129 above is one too many.
  EXPECT_EQ(from("windows", "arm64", std::string(128, 'x'), {"cp312"}), "ok");
}

}  // namespace
}  // namespace qor::store
