// The LoRA library's listing and the per-model lists: the row of one installed LoRA, the display
// order, every row kind of a scan of the managed root, and which rows each model gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/loras/lora_inventory.hpp"
#include "app/loras/lora_listing.hpp"
#include "core/json_writer.hpp"
#include "lora_store_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace loras = app::loras;

// A missing key gives "-", a string its bare text, and other values their compact JSON, so null
// reads "null" and true reads "true". Tests can thus tell an absent installationId from a null
// one.
std::string text_member(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  if (!v) return "-";
  return v->if_string() ? *v->if_string() : json::to_compact(*v);
}

// A row as "loraId | name | installationId | verified".
std::string summary(const json::Value& row) {
  return text_member(row, "loraId") + " | " + text_member(row, "name") + " | " + text_member(row, "installationId") +
         " | " + text_member(row, "verified");
}

// Keeps the order of the rows, so comparing the result with a list also checks how the rows are
// sorted.
std::vector<std::string> summaries(const json::Array& rows) {
  std::vector<std::string> out;
  for (const json::Value& row : rows) out.push_back(summary(row));
  return out;
}

TEST(LoraListing, AnInstalledRecordHoldsItsManifestInSortedKeys) {
  LoraPackageFixture package = lora_variant("ink-wash", "Ink Wash", 'a');
  formats::lora_bundle::Manifest manifest = package.manifest;
  // Both the single model and the list have to be emptied to get an empty "compatibleModels": as
  // the second half of this test shows, a single model alone still fills that array.
  manifest.format_version = 1;
  manifest.compatible_model.reset();
  manifest.compatible_models.clear();
  // The installation ID is passed apart from the manifest, so it may differ from the LoRA's own
  // ID: here "ink-wash-2" beside "ink-wash". The missing file name must come out as null, not as
  // an absent key.
  const json::Value record = loras::installed_lora_record_json("ink-wash-2", manifest, std::nullopt, false);
  // The whole compact text is compared, so an added, dropped or reordered key fails the test. The
  // installed size and the publisher key ID are taken from the manifest, as they come from the
  // fixture; the rest is spelled out.
  EXPECT_EQ(json::to_compact(record),
            R"({"compatibleModels":[],"files":3,"formatVersion":1,"installationId":"ink-wash-2",)"
            R"("installedBytes":)" + std::to_string(manifest.installed_bytes) +
                R"(,"license":{"file":"payload/LICENSE.txt","name":"MIT","sourceUrl":"https://example.com/mit"},)"
                R"("loraId":"ink-wash","name":"Ink Wash","packageFileName":null,"publisherKeyId":")" +
                manifest.publisher_key_id +
                R"(","rankClass":16,"runtime":{"id":"qor-torch-media","version":"1.0"},)"
                R"("scale":{"default":1.0,"maximum":2.0,"minimum":0.0},)"
                R"("source":{"bytes":4096,"name":"ink.safetensors","sha256":")" +
                std::string(64, '9') +
                R"(","url":"https://example.com/ink.safetensors"},"triggers":["ink"],)"
                R"("useTriggerByDefault":true,"verified":false,"version":"1.2.0+build_7"})");

  // Only the single model is set and the list stays empty, yet the record must show an array of
  // one entry. The initializer gives ID, contract and fingerprint in that order, while the JSON
  // sorts its keys.
  manifest.compatible_model = formats::CompatibleModel{"qor-sketch", "sketch-lora-v1", std::string(64, 'f')};
  const json::Value one = loras::installed_lora_record_json("ink-wash-2", manifest, "Ink.qorlora", true);
  EXPECT_EQ(json::to_compact(*one.find("compatibleModels")),
            R"([{"graphFingerprint":")" + std::string(64, 'f') + R"(","id":"qor-sketch","loraContractId":"sketch-lora-v1"}])");
  EXPECT_EQ(text_member(one, "packageFileName"), "Ink.qorlora");
  EXPECT_EQ(text_member(one, "verified"), "true");
}

TEST(LoraListing, RowsSortByFileNameElseNameIgnoringAsciiCaseAndKeepTies) {
  // An outer nullopt leaves the key out of the row, while nullptr stores a JSON null under it. The
  // sort has to cope with both, so the two must stay distinct here. The tag only names the row for
  // the comparison below.
  auto row = [](std::string tag, std::optional<json::Value> file_name, std::optional<json::Value> name) {
    json::Object o;
    o.push_back("tag", std::move(tag));
    if (file_name) o.push_back("packageFileName", std::move(*file_name));
    if (name) o.push_back("name", std::move(*name));
    return json::Value(std::move(o));
  };
  json::Array rows{row("b", "b.qorlora", "Zed"),
                   row("c", "c.qorlora", std::nullopt),
                   row("A", "A.qorlora", std::nullopt),
                   row("null file name", nullptr, "Bb"),
                   row("empty file name", "", "Zed"),
                   row("no key", std::nullopt, std::nullopt),
                   row("tie 1", std::nullopt, "lora recovery required"),
                   row("tie 2", std::nullopt, "LoRA Recovery Required"),
                   row("prefix", "b", std::nullopt),
                   row("not ascii", "\xc3\x89tude", std::nullopt),
                   row("number name", std::nullopt, 7)};
  // Sorts in place. The input mixes the rows up, except that the tied ones stand in the order they
  // must keep.
  loras::sort_lora_rows(rows);
  std::vector<std::string> order;
  for (const json::Value& r : rows) order.push_back(text_member(r, "tag"));
  // The first three rows all have an empty key: an empty file name counts as given and does not
  // fall back to "Zed", and a number is no name. A null file name does fall back, to "bb", which
  // follows "b.qorlora" because '.' sorts before 'b'. "A.qorlora" compares as "a.qorlora", and "b"
  // precedes the longer text it begins. The byte 0xC3 sorts after the ASCII letters.
  EXPECT_EQ(order, (std::vector<std::string>{"empty file name", "no key", "number name", "A", "prefix", "b",
                                             "null file name", "c", "tie 1", "tie 2", "not ascii"}));
}

// A root that holds every kind of row.
struct EveryRowKind {
  LoraStore store;

  EveryRowKind() {
    // The names are chosen so that file name and LoRA name disagree: "Zed" comes first through
    // "A.qorlora", and "Bee" second through "b.qorlora". Sorting by name alone would swap them.
    store.install("b-lora", lora_variant("b-lora", "Bee", 'b'), std::string("b.qorlora"));
    store.install("a-lora", lora_variant("a-lora", "Zed", 'a'), std::string("A.qorlora"));
    // Without a recorded file name this one sorts by its name "Zeta", which puts it at the very
    // end.
    store.install("zeta", lora_variant("zeta", "Zeta", 'z'), std::nullopt);
    store.install("damaged", lora_variant("damaged", "Damaged", 'd'), std::string("Damaged.qorlora"));
    // Damaged only after a proper install, so the entry is still a known installation but its
    // payload fails verification. Its row then sorts under the title "LoRA Verification Required",
    // not under "Damaged.qorlora".
    store.damage("damaged");
    // Everything after the prefix is the installation ID here. The hex tail is not cut off, unlike
    // in the uninstall names below, so the row shows "ink-0a1b2c3d4e5f".
    fs::create_directories(store / ".repair-backup-ink-0a1b2c3d4e5f");
    // Nothing follows the prefix, so the recovery row has no installation ID.
    write_installed_file(store / ".repair-current-", "a file: its type is not looked at");
    // A name that is not accepted as an installation identity. It gets a row of its own kind,
    // which does not repeat the name.
    fs::create_directories(store / "My_LoRA");
    // The name is acceptable and the target is a good installation, but the entry is a link. It
    // must be reported as unsafe and not listed as a second "a-lora".
    fs::create_directory_symlink(store / "a-lora", store / "linked");
    write_installed_file(store / "notes.txt", "no row");
    // A staging directory, like the plain file above, gives no row at all.
    fs::create_directories(store / ".staging-ink-41");
    // Two pending records for the same ID make it ambiguous which one to resume, so together they
    // give one invalid row for "ink" instead of two rows that offer a retry.
    fs::create_directories(store / ".uninstall-pending-ink--0a1b2c3d4e5f");
    fs::create_directories(store / ".uninstall-pending-ink--0a1b2c3d4e60");
    // Upper-case hex digits are accepted in the suffix. This is the only well-formed, single
    // record, and so the only one that offers "retry-uninstall".
    fs::create_directories(store / ".uninstall-pending-pen--0A1B2C3D4E5F");
    // The name is well formed, but the entry is a file where a directory is needed, so "oak" is
    // invalid.
    write_installed_file(store / ".uninstall-pending-oak--0a1b2c3d4e5f", "a file");
    // The suffix has 11 hex digits where the accepted ones have 12. The ID can still be read, so
    // the invalid row names "elm".
    fs::create_directories(store / ".uninstall-pending-elm--0a1b2c3d4e5");
    // The upper-case ID here and the empty one on the next line cannot be shown as installation
    // IDs. Both entries end up in a single invalid row without one.
    fs::create_directories(store / ".uninstall-pending-Flux--0a1b2c3d4e5f");
    fs::create_directories(store / ".uninstall-pending---0a1b2c3d4e5f");
  }
};

TEST(LoraListing, EveryRowKindStandsInItsDisplayPlace) {
  EveryRowKind f;
  // Taken before the scan, so the check after it can tell whether listing recovered, renamed or
  // removed an entry.
  const auto before = f.store.names();
  auto rows = loras::build_lora_library_listing(f.store.root);
  ASSERT_TRUE(rows) << rows.error().message;
  // Problem rows have no file name and sort by their title among the healthy ones, so they fall
  // between "b.qorlora" and "Zeta". "LoRA Uninstall Recovery Required" precedes "LoRA Uninstall
  // Requires Attention" because "rec" sorts before "req".
  EXPECT_EQ(summaries(*rows),
            (std::vector<std::string>{
                "a-lora | Zed | a-lora | true",
                "b-lora | Bee | b-lora | true",
                "unsafe-installation-identity | LoRA Installation Requires Attention | - | false",
                "unsafe-installation | LoRA Installation Requires Attention | - | false",
                "recovery-required | LoRA Recovery Required | ink-0a1b2c3d4e5f | false",
                "recovery-required | LoRA Recovery Required | - | false",
                "uninstall-recovery-invalid | LoRA Uninstall Recovery Required | elm | false",
                "uninstall-recovery-invalid | LoRA Uninstall Recovery Required | ink | false",
                "uninstall-recovery-invalid | LoRA Uninstall Recovery Required | oak | false",
                "uninstall-recovery-invalid | LoRA Uninstall Recovery Required | - | false",
                "uninstall-recovery-required | LoRA Uninstall Requires Attention | pen | false",
                "damaged | LoRA Verification Required | damaged | false",
                "zeta | Zeta | zeta | true",
            }));
  EXPECT_EQ(f.store.names(), before);  // the listing changes nothing

  // Whole rows of each other kind.
  auto by_summary = [&](std::string_view s) {
    // Returns the first match, which is enough because the thirteen summaries differ from each
    // other. The word "absent" makes a missing row show up plainly in the failure text.
    for (const json::Value& r : *rows) {
      if (summary(r) == s) return json::to_compact(r);
    }
    return std::string("absent");
  };
  // The error names the file that failed. This row has neither "recoveryAction" nor
  // "recoveryIssue", which sets it apart from the recovery rows below.
  EXPECT_EQ(by_summary("damaged | LoRA Verification Required | damaged | false"),
            R"({"error":"installed LoRA file failed verification: factors/0.a.fp16","installationId":"damaged",)"
            R"("loraId":"damaged","name":"LoRA Verification Required","verified":false})");
  EXPECT_EQ(by_summary("recovery-required | LoRA Recovery Required | ink-0a1b2c3d4e5f | false"),
            R"({"error":"An interrupted LoRA repair could not be recovered automatically. Choose the original signed )"
            R"(LoRA package to continue recovery.","installationId":"ink-0a1b2c3d4e5f","loraId":"recovery-required",)"
            R"("name":"LoRA Recovery Required","recoveryAction":"reinstall-package","recoveryIssue":true,)"
            R"("verified":false})");
  EXPECT_EQ(by_summary("uninstall-recovery-required | LoRA Uninstall Requires Attention | pen | false"),
            R"({"error":"An interrupted LoRA uninstall is safely isolated. Retry uninstall to finish removing it.",)"
            R"("installationId":"pen","loraId":"uninstall-recovery-required",)"
            R"("name":"LoRA Uninstall Requires Attention","recoveryAction":"retry-uninstall","recoveryIssue":true,)"
            R"("verified":false})");
  // When no ID can be given, the key "installationId" is left out altogether, not set to null.
  EXPECT_EQ(by_summary("uninstall-recovery-invalid | LoRA Uninstall Recovery Required | - | false"),
            R"({"error":"An interrupted LoRA uninstall has an invalid recovery record and requires manual )"
            R"(attention.","loraId":"uninstall-recovery-invalid","name":"LoRA Uninstall Recovery Required",)"
            R"("recoveryAction":"manual-attention","recoveryIssue":true,"verified":false})");
  // With an ID the wording also covers the ambiguous case, which is what the two "ink" records
  // are.
  EXPECT_EQ(by_summary("uninstall-recovery-invalid | LoRA Uninstall Recovery Required | ink | false"),
            R"({"error":"An interrupted LoRA uninstall has invalid or ambiguous recovery records and requires manual )"
            R"(attention.","installationId":"ink","loraId":"uninstall-recovery-invalid",)"
            R"("name":"LoRA Uninstall Recovery Required","recoveryAction":"manual-attention","recoveryIssue":true,)"
            R"("verified":false})");
  EXPECT_EQ(by_summary("unsafe-installation-identity | LoRA Installation Requires Attention | - | false"),
            R"({"error":"A managed LoRA installation has an invalid local identity. Leave private application data )"
            R"(unchanged and use Copy Diagnostics when requesting support.","loraId":"unsafe-installation-identity",)"
            R"("name":"LoRA Installation Requires Attention","recoveryAction":"manual-attention",)"
            R"("recoveryIssue":true,"verified":false})");
  EXPECT_EQ(by_summary("unsafe-installation | LoRA Installation Requires Attention | - | false"),
            R"({"error":"A managed LoRA installation is redirected or unsafe. Leave private application data )"
            R"(unchanged and use Copy Diagnostics when requesting support.","loraId":"unsafe-installation",)"
            R"("name":"LoRA Installation Requires Attention","recoveryAction":"manual-attention",)"
            R"("recoveryIssue":true,"verified":false})");
}

TEST(LoraListing, OnlyAnUnreadableRootFailsTheListing) {
  LoraStore store;
  // Not even the parent directory exists, and the records still come back as an empty list. The
  // library listing is stricter: it fails on an absent root just below.
  auto empty = loras::list_managed_lora_records(store.base / "fresh/managed-loras");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  // A success reads as "ok", so this asks only for some failure and leaves its wording open.
  EXPECT_NE(text_of(loras::build_lora_library_listing(store.base / "absent")), "ok");
  fs::create_directories(store.base / "outside");
  // The target is an ordinary directory, so the link itself is the only reason to refuse this
  // root.
  fs::create_directory_symlink(store.base / "outside", store.base / "linked-root");
  EXPECT_NE(text_of(loras::build_lora_library_listing(store.base / "linked-root")), "ok");
  EXPECT_EQ(text_of(loras::list_managed_lora_records(store.base / "linked-root")),
            "The LoRA storage root is redirected or unsafe.");
}

// A manifest bound to a model of a contract outside the three families, on a runtime they share.
LoraPackageFixture bound_variant(std::string_view lora_id, std::string_view name, char seed, std::string_view model) {
  LoraPackageFixture package = lora_variant(lora_id, name, seed);
  package.manifest.runtime = {"qor-zimage-snapdragon", "2"};
  package.manifest.compatible_models = {{std::string(model), "custom-contract-v1", std::string(64, 'e')}};
  return package;
}

// The counterpart of the manifest above. Contract, fingerprint, runtime and version repeat its
// values exactly, and the rank class and scale range fit those of the fixture. Only the model ID
// varies, so it alone decides which list an installation joins.
loras::ImageModelLoraContract custom_contract(std::string model) {
  loras::ImageModelLoraContract c;
  c.model_id = std::move(model);
  c.contract_id = "custom-contract-v1";
  c.graph_fingerprint = std::string(64, 'e');
  c.runtime_capability_id = "qor-zimage-snapdragon";
  c.runtime_capability_version = "2";
  c.rank_classes = {16};
  c.scale_minimum = 0.0;
  c.scale_maximum = 2.0;
  return c;
}

TEST(LoraListing, EachModelListsTheInstallationsItAcceptsFromTheirReceipts) {
  LoraStore store;
  // The contracts are passed with "model-b" first, yet the keys come out sorted. Each model gets
  // an empty array even when nothing is installed.
  auto none = loras::loras_for_model(store.root, {custom_contract("model-b"), custom_contract("model-a")});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(json::to_compact(*none), R"({"model-a":[],"model-b":[]})");

  // The three for "model-a" sort as "b.qorlora", "c.qorlora" and "old", the last by its name,
  // which gives zed, ace, old. The file name of "bee" would come first of all, so a row leaking
  // into the wrong list would show.
  store.install("zed", bound_variant("zed", "Zed", 'z', "model-a"), std::string("b.qorlora"));
  store.install("ace", bound_variant("ace", "Ace", 'a', "model-a"), std::string("C.qorlora"));
  store.install("old", bound_variant("old", "Old", 'o', "model-a"), std::nullopt);
  store.install("bee", bound_variant("bee", "Bee", 'b', "model-b"), std::string("a.qorlora"));
  // Damaged payload: still listed from its receipt, as only receipts are read.
  store.damage("zed");
  // A receipt without any content must neither add a row nor make the whole call fail.
  write_installed_file(store / "broken/.qorlora-install.json", "{}");
  auto lists = loras::loras_for_model(store.root, {custom_contract("model-a"), custom_contract("model-b"),
                                                   custom_contract("model-c")});
  ASSERT_TRUE(lists) << lists.error().message;
  // The model must be among the contracts passed in, as the lookup is dereferenced unchecked.
  auto ids = [&](std::string_view model) {
    std::vector<std::string> out;
    for (const json::Value& r : *lists->find(model)->if_array()) {
      out.push_back(text_member(r, "installationId") + " " + text_member(r, "verified"));
    }
    return out;
  };
  // "verified" is false even for the undamaged ones, because the payload files are not checked on
  // this path.
  EXPECT_EQ(ids("model-a"), (std::vector<std::string>{"zed false", "ace false", "old false"}));
  EXPECT_EQ(ids("model-b"), (std::vector<std::string>{"bee false"}));
  EXPECT_TRUE(ids("model-c").empty());
}

}  // namespace
}  // namespace qor::test
