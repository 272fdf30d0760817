// The shared result builders: which listed runtimes are active, how paths are shown, and the
// entries of a baseline install.
#include <gtest/gtest.h>

#include <string>

#include "core/json_writer.hpp"
#include "formats/manifest_fixture.hpp"
#include "manager/result_json.hpp"

namespace qor::manager {
namespace {

// Builds an entry from the golden manifest with its own id and capabilities. The digest is the
// character repeated 64 times, not a hash of the manifest, so a test picks both the identity and
// the sort position. entry_of('a', ...) gives runtime-a, a digest of 64 a's and the path
// /store/runtimes/runtime-a.
store::CatalogEntry entry_of(char digit, std::vector<formats::Capability> provides) {
  formats::RuntimeManifest m = test::golden_manifest();
  m.runtime_id = std::string("runtime-") + digit;
  m.provides = std::move(provides);
  return {m.runtime_id, m.runtime_version, std::string(64, digit), m, "/store/runtimes/" + m.runtime_id};
}

store::VerifiedCatalog catalog_of(std::vector<store::CatalogEntry> entries) {
  store::VerifiedCatalog catalog;
  catalog.complete = true;
  // Entries are keyed by manifest digest, so the order in which a test lists them does not carry
  // over.
  for (auto& e : entries) catalog.entries.emplace(e.manifest_sha256, e);
  return catalog;
}

// Sorted keys give one fixed text for a value, so a test can compare whole strings.
std::string sorted(const json::Value& v) { return json::to_compact(v, json::KeyOrder::sorted); }

TEST(ManagerResultJson, ARuntimeIsActiveForTheCapabilitiesSelectedForItAlone) {
  const auto a = entry_of('a', {{"cap-one", "1"}, {"cap-two", "1"}});
  const auto b = entry_of('b', {{"cap-one", "1"}});
  // b is handed in before a on purpose: the expected order below can then only come from the
  // digests.
  const auto catalog = catalog_of({b, a});
  store::ResolvedSelections current;
  current.generation = 4;
  // Only cap-one is selected. a also provides cap-two, so a count of 1 rather than 2 shows that
  // selections are counted, not provided capabilities.
  current.selections.emplace(store::CapabilityKey{"cap-one", "1"}, std::make_shared<const store::CatalogEntry>(a));

  json::Array entries = runtime_entries_json(catalog, &current);
  ASSERT_EQ(entries.size(), 2u);
  // Ascending manifest digest: a first.
  EXPECT_EQ(*entries[0].find("runtimeId")->if_string(), "runtime-a");
  EXPECT_EQ(*entries[0].find("active")->if_bool(), true);
  EXPECT_EQ(*entries[0].find("selectedCapabilities")->if_unsigned(), 1u);
  // b provides the same capability version, but the selection names a.
  EXPECT_EQ(*entries[1].find("active")->if_bool(), false);
  EXPECT_EQ(*entries[1].find("selectedCapabilities")->if_unsigned(), 0u);

  // With no selections there is no generation to show, so that member is null, the reason is
  // carried as text, and the runtimes are still listed but inactive.
  json::Value list = catalog_json(catalog, nullptr, {}, std::string("runtime registry journal is empty"));
  EXPECT_TRUE(list.find("registryGeneration")->is_null());
  EXPECT_EQ(*list.find("registryError")->if_string(), "runtime registry journal is empty");
  for (const json::Value& e : *list.find("runtimes")->if_array()) EXPECT_FALSE(*e.find("active")->if_bool());
}

TEST(ManagerResultJson, RuntimeEntriesCarryTheirSixteenMembersInKeyOrder) {
  const json::Value e = runtime_entry_json(entry_of('c', {{"cap", "1"}}), false, 0);
  // The whole text is compared, so a member that is added, dropped or renamed fails here. The
  // false and 0 passed in come back unchanged as active and selectedCapabilities.
  EXPECT_EQ(sorted(e),
            R"({"active":false,"dependencies":[],"deploymentPath":"/store/runtimes/runtime-c",)"
            R"("entryPoints":[{"environment":"torch-media-python","id":"python","kind":"python",)"
            R"("path":"payload/python/python.exe"}],"fileCount":2,"installedBytes":12,"licenseCount":1,)"
            R"("manifestSha256":")" +
                std::string(64, 'c') +
                R"(","provides":[{"id":"cap","version":"1"}],"pythonAbi":"cp312-win_arm64",)"
                R"("runtimeId":"runtime-c","runtimeVersion":"1.2.3","selectedCapabilities":0,)"
                R"("supportError":"runtime runtime-c@1.2.3 is not allowlisted by this manager","supported":false,)"
                R"("target":{"accelerator":"qualcomm-qnn","cpu":"arm64","deviceFamilies":["snapdragon-x2"],"os":"windows"}})");
}

TEST(ManagerResultJson, PathsThatAreNotUnicodeAreShownWithReplacementCharacters) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. Each one becomes its own U+FFFD, written EF BF
  // BD, so two bad bytes give two replacement characters and the text around them is kept.
  const json::Value issue = issue_entry_json({std::filesystem::path("/store/runtimes/bad\xff\xfe-name"), "unreadable"});
  EXPECT_EQ(sorted(issue), "{\"message\":\"unreadable\",\"path\":\"/store/runtimes/bad\xEF\xBF\xBD\xEF\xBF\xBD-name\"}");
}

TEST(ManagerResultJson, InstallationEntriesNameTheirRuntimeOrFail) {
  const auto a = entry_of('a', {{"cap-one", "1"}, {"cap-two", "1"}});
  const auto catalog = catalog_of({a});
  store::PublicationOutcome outcome{a.deployment_path, a.manifest_sha256, 3, 1, true};
  auto entry = installation_entry_json(outcome, catalog);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry->find("disposition")->if_string(), "alreadyInstalled");
  EXPECT_EQ(*entry->find("objectsCreated")->if_unsigned(), 3u);
  // No selections are passed in. The count of 2 is the number of capabilities a provides, so a
  // freshly installed runtime is shown as active for both of them.
  EXPECT_EQ(*entry->find("runtime")->find("selectedCapabilities")->if_unsigned(), 2u);
  EXPECT_TRUE(*entry->find("runtime")->find("active")->if_bool());

  // The path still names a, but no entry has a digest of 64 f's. The runtime is looked up by
  // digest, and a miss is an error rather than an entry without its runtime.
  outcome.manifest_sha256 = std::string(64, 'f');
  auto missing = installation_entry_json(outcome, catalog);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "installed baseline runtime disappeared");
}

}  // namespace
}  // namespace qor::manager
