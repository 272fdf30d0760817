// The compiled-in allowlist: which signed manifests this manager accepts, and the first rule a
// refused one breaks.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "formats/manifest_fixture.hpp"
#include "manager/allowlist.hpp"
#include "allowlisted_manifest.hpp"

namespace qor::manager {
namespace {

// Reduces the check to one string so that tests can compare outcomes directly. Every refusal that
// passes through here must also carry the unsupportedRuntime code, whichever rule was broken.
std::string refusal(const formats::RuntimeManifest& m) {
  auto r = check_manager_allowlist(m);
  if (r) return "<accepted>";
  EXPECT_EQ(manager_error_code(r.error()), "unsupportedRuntime");
  return r.error().message;
}

// Spells out the whole accepted list, so adding or dropping a version means changing this table
// and the counts in the name and at the end. It does not notice an extra version unless that is
// one of the neighbours tried below.
TEST(ManagerAllowlist, HoldsSeventeenVersionsOfSevenRuntimesInFourteenEntries) {
  const std::pair<std::string_view, std::string_view> listed[] = {
      {"qor-service-windows-arm64", "1.0.0"},         {"qor-torch-media-windows-arm64", "1.0.0"},
      {"qor-torch-media-windows-arm64", "1.0.1"},     {"qor-torch-media-windows-arm64", "1.0.2"},
      {"qor-torch-media-windows-arm64", "1.0.3"},     {"qor-torch-media-windows-arm64", "1.0.4"},
      {"qor-torch-media-windows-arm64", "1.0.5"},     {"qor-qnn247-windows-arm64", "1.0.0"},
      {"qor-qnn248-windows-arm64", "1.0.1"},          {"qor-qnn249-windows-arm64", "1.0.0"},
      {"qor-qnn249-windows-arm64", "1.0.1"},          {"qor-qnn249-windows-arm64", "1.0.2"},
      {"qor-qnn249-windows-arm64", "1.0.3"},          {"qor-qnn249-windows-arm64", "1.0.4"},
      {"qor-caption-llm-windows-arm64", "1.0.0"},     {"qor-caption-llm-windows-arm64", "1.0.1"},
      {"qor-mediafoundation-windows-arm64", "1.0.0"},
  };
  std::set<std::string_view> ids;
  // Entries are counted by address: versions that share an entry give the same pointer, which is
  // how 17 pairs come down to 14.
  std::set<const AllowlistEntry*> entries;
  for (const auto& [runtime_id, version] : listed) {
    SCOPED_TRACE(std::string(runtime_id) + "@" + std::string(version));
    const AllowlistEntry* entry = find_allowlist_entry(runtime_id, version);
    // Must stop the test on failure, as the entry is dereferenced next.
    ASSERT_NE(entry, nullptr);
    ids.insert(entry->runtime_id);
    entries.insert(entry);
    // Being listed is not enough; a manifest built to match the pair must also pass the full
    // check.
    EXPECT_EQ(refusal(matching(runtime_id, version)), "<accepted>");
  }
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_EQ(entries.size(), 14u);
  // Close neighbours of listed versions are not listed.
  for (const auto& [runtime_id, version] : {std::pair{"qor-service-windows-arm64", "1.0.1"},
                                            std::pair{"qor-qnn248-windows-arm64", "1.0.0"},
                                            std::pair{"qor-torch-media-windows-arm64", "1.0.6"},
                                            std::pair{"QOR-service-windows-arm64", "1.0.0"}}) {
    // Neither the next version up nor the same id in another letter case may be found, so the
    // lookup is exact in both parts.
    EXPECT_EQ(find_allowlist_entry(runtime_id, version), nullptr) << runtime_id << "@" << version;
  }
}

// Sharing an entry means sharing its probe and capabilities, so an edit made for one version also
// applies to the others on that entry.
TEST(ManagerAllowlist, VersionsSharingAnEntryGetTheSameProbe) {
  auto torch105 = check_manager_allowlist(matching("qor-torch-media-windows-arm64", "1.0.5"));
  auto torch102 = check_manager_allowlist(matching("qor-torch-media-windows-arm64", "1.0.2"));
  ASSERT_TRUE(torch105 && torch102);
  EXPECT_EQ(*torch105, *torch102);
  // The probe is a variant, and std::get throws if it holds another kind, so this line also checks
  // that torch uses an import probe. The module order counts: index 4 is the fifth.
  const auto& modules = std::get<probe::ImportModules>((*torch105)->probe).modules;
  EXPECT_EQ(modules[4], "diffusers.pipelines.krea2.pipeline_krea2");
  EXPECT_EQ((*torch105)->provides.size(), 5u);

  auto qnn249 = check_manager_allowlist(matching("qor-qnn249-windows-arm64", "1.0.3"));
  ASSERT_TRUE(qnn249);
  EXPECT_EQ(std::get<probe::StackReport>((*qnn249)->probe).contract.qnn_htp_dll, "2.49.40.0");
  EXPECT_TRUE(std::holds_alternative<probe::Version>(
      (*check_manager_allowlist(matching("qor-caption-llm-windows-arm64", "1.0.1")))->probe));
}

// One refusal: the runtime and version to claim, an edit to the manifest, and the exact message
// expected.
struct AllowlistCase {
  std::string name;
  std::string runtime_id;
  std::string version;
  // May be empty, for cases where the version alone causes the refusal.
  std::function<void(formats::RuntimeManifest&)> change;
  std::string message;
};

class ManagerAllowlistRefusal : public ::testing::TestWithParam<AllowlistCase> {};

// Each case is one deviation from a manifest built by matching(), apart from the one that breaks
// two rules to fix their order.
TEST_P(ManagerAllowlistRefusal, NamesTheFirstRuleBroken) {
  const AllowlistCase& c = GetParam();
  formats::RuntimeManifest m = matching(c.runtime_id, "1.0.0");
  // The manifest is built as for 1.0.0 and then relabelled, so the rest of it does not depend on
  // the version under test. The edit comes last and sees the final version.
  m.runtime_version = c.version;
  if (c.change) c.change(m);
  EXPECT_EQ(refusal(m), c.message);
}

// Several rules share one text: this one covers operating target, device families and Python ABI,
// so the message does not tell which of them failed.
const std::string kTargetText = "runtime target or Python ABI does not match the manager allowlist";
const std::string kEntryText = "runtime entry point does not match the manager allowlist";
// Used for dependencies as well as for provided capabilities.
const std::string kCapabilityText = "runtime capabilities do not match the manager allowlist";
const std::string kTorch = "qor-torch-media-windows-arm64";
const std::string kQnn247 = "qor-qnn247-windows-arm64";

// 1.0.10 begins with the listed 1.0.1, so versions must be compared whole and not by prefix. The
// 1.0.9 case also has a wrong cpu and still reports the version, which fixes the lookup as the
// first step. Lists must match exactly: a second device family, a repeated entry point, or a
// capability too many or too few is refused. The environment name is compared with case. The
// dependency case edits the first element, so its runtime must have at least one dependency.
INSTANTIATE_TEST_SUITE_P(
    ManagerAllowlist, ManagerAllowlistRefusal,
    ::testing::Values(
        AllowlistCase{"UnlistedVersion", kTorch, "1.0.6", {},
                      "runtime qor-torch-media-windows-arm64@1.0.6 is not allowlisted by this manager"},
        AllowlistCase{"TwoDigitVersion", kTorch, "1.0.10", {},
                      "runtime qor-torch-media-windows-arm64@1.0.10 is not allowlisted by this manager"},
        AllowlistCase{"Qnn248OnlyHasOneZeroOne", "qor-qnn248-windows-arm64", "1.0.0", {},
                      "runtime qor-qnn248-windows-arm64@1.0.0 is not allowlisted by this manager"},
        AllowlistCase{"WrongVersionWinsOverWrongTarget", kTorch, "1.0.9",
                      [](formats::RuntimeManifest& m) { m.target.cpu = "x64"; },
                      "runtime qor-torch-media-windows-arm64@1.0.9 is not allowlisted by this manager"},
        AllowlistCase{"SecondDeviceFamily", kTorch, "1.0.0",
                      [](formats::RuntimeManifest& m) { m.target.device_families.push_back("snapdragon-x3"); },
                      kTargetText},
        AllowlistCase{"CpuAccelerator", kTorch, "1.0.0",
                      [](formats::RuntimeManifest& m) { m.target.accelerator = "cpu"; }, kTargetText},
        AllowlistCase{"OtherPythonAbi", kTorch, "1.0.0",
                      [](formats::RuntimeManifest& m) { m.python_abi = "cp314-win_arm64"; }, kTargetText},
        AllowlistCase{"TwoEntryPoints", kTorch, "1.0.0",
                      [](formats::RuntimeManifest& m) { m.entry_points.push_back(m.entry_points.front()); },
                      kEntryText},
        AllowlistCase{"EnvironmentInOtherCase", kTorch, "1.0.0",
                      [](formats::RuntimeManifest& m) { m.entry_points[0].environment = "Torch-Media"; }, kEntryText},
        AllowlistCase{"PythonKind", kTorch, "1.0.0",
                      [](formats::RuntimeManifest& m) { m.entry_points[0].kind = "python"; }, kEntryText},
        AllowlistCase{"CapabilityMissing", kTorch, "1.0.0",
                      [](formats::RuntimeManifest& m) { m.provides.pop_back(); }, kCapabilityText},
        AllowlistCase{"CapabilityAdded", kTorch, "1.0.0",
                      [](formats::RuntimeManifest& m) { m.provides.push_back({"qor-zz", "1"}); }, kCapabilityText},
        AllowlistCase{"DependencyOnAnotherVersion", kQnn247, "1.0.0",
                      [](formats::RuntimeManifest& m) { m.dependencies[0].version = "2"; }, kCapabilityText}),
    [](const ::testing::TestParamInfo<AllowlistCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qor::manager
