// Filling a staging folder from a package: what lands there is byte for byte the signed payload
// with its receipt and acceptance, and every way the package can differ from its inspection is
// refused with its own text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/loras/lora_extract.hpp"
#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "formats/lora/lora_installed.hpp"
#include "lora_store_fixture.hpp"
#include "support/error_text.hpp"
#include "support/zip_forge.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace loras = app::loras;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the permission and set-id bits and drops the file type. A path that can't be read gives 0, which
// fails the 0600 and 0700 checks.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A store with an open staging folder and a package written beside it.
struct ExtractScene {
  // Members initialise in declaration order, and the later ones depend on it: the root is opened
  // from the store, the staging entry is created inside that root, and the inspection is taken
  // from the package.
  LoraStore store;
  LoraPackageFixture package;
  loras::ManagedLoraRoot root = store.open();
  loras::ManagedEntry staging = loras::create_lora_staging_entry(root, ".staging-ink-1").value();
  // Taken from the package fixture and not from an archive on disk, so a test can alter the
  // inspection or the written package separately and make the two disagree.
  formats::InspectedLoraPackage inspected = inspected_lora_package(package);

  fs::path write_package(const std::string& name, const std::vector<ForgeEntry>& entries) const {
    return store.dir.write("packages/" + name, forge_zip(entries));
  }
  fs::path write_package(const std::string& name = "Ink Wash.qorlora") const {
    return write_package(name, package.entries());
  }
  // Gives "ok" or the error text, so success and refusal are both checked by comparing one string.
  std::string extract(const fs::path& path) { return text_of(loras::extract_lora_package(path, inspected, staging)); }
};

TEST(LoraExtract, CopiesThePayloadAndWritesTheReceiptAndAcceptanceThatVerify) {
  ExtractScene scene;
  // The upper-case extension must be accepted, and the receipt must keep the file name's spelling
  // as given.
  const fs::path path = scene.write_package("Ink Wash.QORLORA");
  ASSERT_EQ(scene.extract(path), "ok");
  // A fixed time lets the acceptance text be compared literally below.
  const auto accepted_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  ASSERT_EQ(text_of(loras::write_lora_license_acceptance(scene.inspected, scene.staging, accepted_at)), "ok");

  const fs::path dir = scene.store / ".staging-ink-1";
  for (const auto& [entry, content] : scene.package.files) {
    // Dropping 8 characters removes "payload/", so "payload/factors/0.a.fp16" is expected at
    // "factors/0.a.fp16" in the staging folder.
    EXPECT_EQ(read_file(dir / entry.substr(8)), content) << entry;
    EXPECT_EQ(mode_of(dir / entry.substr(8)), 0600u) << entry;
  }
  EXPECT_EQ(mode_of(dir / "factors"), 0700u);

  auto receipt = json::parse(read_file(dir / ".qorlora-install.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt->find("schemaVersion")->if_unsigned(), 2u);
  EXPECT_EQ(*receipt->find("packageFileName")->if_string(), "Ink Wash.QORLORA");
  // The receipt carries the signed manifest as base64; decoded, it must match the signed bytes
  // exactly, not merely parse to the same values.
  auto signed_manifest = base64_decode(*receipt->find("signedManifest")->if_string());
  ASSERT_TRUE(signed_manifest);
  EXPECT_EQ(std::string(signed_manifest->begin(), signed_manifest->end()), scene.package.manifest_bytes());
  EXPECT_FALSE(read_file(dir / ".qorlora-install.json").ends_with("\n"));

  const std::string acceptance = read_file(dir / ".qorlora-license-acceptance.json");
  EXPECT_TRUE(acceptance.starts_with("{\n  \"acceptedAtUnix\": 1767225600,")) << acceptance;
  EXPECT_TRUE(acceptance.ends_with("\"schemaVersion\": 1\n}")) << acceptance;

  // Reading the folder back through the installed-package check shows that the payload, receipt
  // and acceptance agree with one another.
  auto verified = formats::inspect_installed_lora(dir);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->package_file_name, "Ink Wash.QORLORA");
}

TEST(LoraExtract, AManifestWithoutFilesStillWritesTheReceipt) {
  ExtractScene scene;
  // Only the inspected list is emptied; the archive still holds its payload. Extraction follows
  // the declared files, so nothing but the receipt appears.
  scene.inspected.manifest.files.clear();
  ASSERT_EQ(scene.extract(scene.write_package()), "ok");
  EXPECT_EQ(names_in(scene.store / ".staging-ink-1"), (std::set<std::string>{".qorlora-install.json"}));
}

struct RefusalCase {
  std::string name;
  // Changes the scene's inspection, the archive or both, and returns the path of the package to
  // extract.
  std::function<fs::path(ExtractScene&)> arrange;
  std::string expected;
};

std::vector<ForgeEntry> with_entry(const ExtractScene& s, std::string_view name,
                                   const std::function<void(ForgeEntry&)>& change) {
  // Works on a copy, so the scene's package stays intact. A name that matches no entry changes
  // nothing, and the refusal case using it would then fail.
  std::vector<ForgeEntry> entries = s.package.entries();
  for (ForgeEntry& e : entries) {
    if (e.name == name) change(e);
  }
  return entries;
}

// Renames the record in the inspection only; the archive keeps the old entry name unless the case
// changes that too.
void declare_path(ExtractScene& s, std::string_view path, std::string_view as) {
  for (auto& record : s.inspected.manifest.files) {
    if (record.path == path) record.path = std::string(as);
  }
}

TEST(LoraExtract, RefusesWhatTheInspectionDidNotSee) {
  // The case lambdas capture this by reference, so it must outlive the table.
  const std::string tensor(kLoraTensorA);
  const std::vector<RefusalCase> cases = {
      {"untrusted publisher",
       [](ExtractScene& s) {
         s.inspected.publisher_trusted = false;
         return s.write_package();
       },
       "publisher {key} is not trusted"},
      {"file name without the package extension", [](ExtractScene& s) { return s.write_package("ink.zip"); },
       "LoRA package filename is invalid"},
      {"declared path in another letter case",
       [&](ExtractScene& s) {
         declare_path(s, tensor, "Payload/factors/0.a.fp16");
         return s.write_package();
       },
       "LoRA file is outside payload"},
      {"declared entry missing from the archive",
       [&](ExtractScene& s) {
         declare_path(s, tensor, "payload/factors/9.a.fp16");
         return s.write_package();
       },
       "declared LoRA file is absent: payload/factors/9.a.fp16"},
      {"entry replaced after inspection by other bytes of the same size",
       [&](ExtractScene& s) {
         // Flipping one bit keeps the length, and the expected text is the verification failure
         // and not the checksum one, so the signed hash has to catch it.
         return s.write_package("Ink Wash.qorlora", with_entry(s, tensor, [](ForgeEntry& e) { e.data[5] ^= 1; }));
       },
       "extracted LoRA failed verification: payload/factors/0.a.fp16"},
      {"entry longer than its signed size",
       [&](ExtractScene& s) {
         return s.write_package("Ink Wash.qorlora", with_entry(s, tensor, [](ForgeEntry& e) { e.data += "more"; }));
       },
       "extracted LoRA failed verification: payload/factors/0.a.fp16"},
      {"entry whose CRC-32 field disagrees with its data",
       [&](ExtractScene& s) {
         // The data is unchanged here; the refusal comes from reading the archive, hence a
         // different text from the two cases above.
         return s.write_package("Ink Wash.qorlora", with_entry(s, tensor, [](ForgeEntry& e) { e.crc = 1234; }));
       },
       "Invalid checksum"},
      {"declared path leaving the staging folder",
       [&](ExtractScene& s) {
         // Both sides get the escaping name. With only the declaration changed, the lookup would
         // fail first as an absent file and the path check would never be reached.
         declare_path(s, tensor, "payload/../escape.fp16");
         return s.write_package("Ink Wash.qorlora", with_entry(s, tensor, [](ForgeEntry& e) {
                                  e.name = "payload/../escape.fp16";
                                }));
       },
       "The managed LoRA staging path has an invalid local identity."},
      {"two declared files landing on one name",
       [&](ExtractScene& s) {
         // The second record finds its target already created by the first, and creation must
         // refuse rather than overwrite.
         s.inspected.manifest.files.push_back(s.inspected.manifest.files[1]);
         return s.write_package();
       },
       "The managed LoRA staging entry could not be created safely."},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new scene, because arranging it alters the inspection and extraction may
    // leave files in the staging folder.
    ExtractScene scene;
    const fs::path path = c.arrange(scene);
    std::string expected = c.expected;
    // The key id belongs to the scene's package, so the table holds the 5-character mark "{key}"
    // until the scene exists.
    if (auto at = expected.find("{key}"); at != std::string::npos) expected.replace(at, 5, scene.package.key_id());
    EXPECT_EQ(scene.extract(path), expected);
  }
}

TEST(LoraExtract, AClockBeforeTheEpochRefusesTheAcceptance) {
  ExtractScene scene;
  const auto before_epoch = std::chrono::system_clock::time_point(std::chrono::seconds(-1));
  EXPECT_EQ(text_of(loras::write_lora_license_acceptance(scene.inspected, scene.staging, before_epoch)),
            "second time provided was later than self");
  // Nothing was extracted in this test, so an empty folder shows that the refusal left no partial
  // acceptance file behind.
  EXPECT_TRUE(names_in(scene.store / ".staging-ink-1").empty());
}

}  // namespace
}  // namespace qor::test
