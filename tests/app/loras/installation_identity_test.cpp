// The names of an installed LoRA: base name and installation identity from a package's file name,
// the recovery entry check, and finding an installation in the managed root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/loras/installation_identity.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "formats/lora_package_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// Derives the names of an installed LoRA from its package's file name, its id and its digest, then
// uses them to check a recovery entry and to find an installation on disk. The base name comes
// from the file name, with the id as a fallback, and the identity adds the first twelve digest
// characters in lowercase. The digest here has 12 + 52 = 64 characters and begins with capitals,
// so the lowering shows in each expected identity.
const std::string kDigest = "ABCDEF012345" + std::string(52, '9');
constexpr std::string_view kInvalidLora = "Select a valid installed LoRA.";

struct NamesCase {
  std::string file_name;
  std::string lora_id;
  std::string base_name;  // empty when the derivation fails
  // Holds the identity when the derivation succeeds and the error message when it fails.
  std::string identity_or_message;
};

// Joins both names into one string, so a single comparison covers them; on failure the message
// stands alone.
std::string run(const NamesCase& c, const std::string& digest = kDigest) {
  auto names = app::loras::derive_lora_installation_id(c.file_name, c.lora_id, digest);
  if (!names) return names.error().message;
  return names->base_name + " | " + names->installation_id;
}

TEST(LoraIdentity, TheFileNameGivesTheBaseNameAndTheDigestTheIdentity) {
  // Seventy letters are cut to 64 for the base name. The identity has the same limit, so it keeps
  // 51 of them: 51 + 1 for the "-" + 12 digest characters = 64.
  const std::string letters70(70, 'q');
  const std::string letters63(63, 'r');
  // A run of other characters becomes one "-", and none is kept at the start: the accented letter
  // and the blank in "Café Noir" together give "caf-noir". A name that leaves nothing, such as
  // "++", falls back on the LoRA's id.
  for (const NamesCase& c : std::vector<NamesCase>{
           {"Night  Owl 3.qorlora", "x", "night-owl-3", "night-owl-3-abcdef012345"},
           {"Café Noir.qorlora", "x", "caf-noir", "caf-noir-abcdef012345"},
           {"(beta) Ink.qorlora", "x", "beta-ink", "beta-ink-abcdef012345"},
           {".qorlora", "x", "qorlora", "qorlora-abcdef012345"},
           {"v1.2_final.qorlora", "x", "v1-2-final", "v1-2-final-abcdef012345"},
           {"Stem Without Dot", "x", "stem-without-dot", "stem-without-dot-abcdef012345"},
           {"++.qorlora", "ink-wash", "ink-wash", "ink-wash-abcdef012345"},
           {letters70 + ".qorlora", "x", std::string(64, 'q'), std::string(51, 'q') + "-abcdef012345"},
           // A separator before the 64th place adds a "-" that is then dropped.
           {letters63 + " z.qorlora", "x", letters63, std::string(51, 'r') + "-abcdef012345"},
       }) {
    EXPECT_EQ(run(c), c.base_name + " | " + c.identity_or_message) << c.file_name;
  }
}

TEST(LoraIdentity, NamesThatBreakTheIdentityRuleAreRefused) {
  // With "++" the id has to serve as the name, and it is refused when it is empty or breaks the
  // rule itself.
  for (const NamesCase& c : std::vector<NamesCase>{
           {"++.qorlora", "Bad_Id", "", std::string(kInvalidLora)},
           {"++.qorlora", "", "", std::string(kInvalidLora)},
           // The 51st character is "-": the identity would hold "--".
           {std::string(50, 'a') + " b.qorlora", "x", "", std::string(kInvalidLora)},
       }) {
    EXPECT_EQ(run(c), c.identity_or_message) << c.file_name;
  }
  // The file name is a good one, so only the digest can cause the failures below.
  const NamesCase plain{"Ink.qorlora", "x", "", ""};
  // One character short, one too many, and the right length with a "g" that is no hex digit.
  for (const std::string& digest : {kDigest.substr(1), kDigest + "0", "g" + kDigest.substr(1)}) {
    EXPECT_EQ(run(plain, digest), "The reviewed LoRA package identity is invalid.") << digest;
  }
}

TEST(LoraIdentity, ARecoveryEntryMustCarryOneOfThePackagesNames) {
  // Either the base name or the full identity will do. The third entry is well formed but differs
  // in its last digit, so it belongs to another package; the fourth breaks the name rule and gets
  // the other message.
  for (auto [recovery, message] : std::vector<std::pair<std::string, std::string>>{
           {"night-owl-3", "ok"},
           {"night-owl-3-abcdef012345", "ok"},
           {"night-owl-3-abcdef012346", "Choose the original LoRA package whose filename created this recovery entry."},
           {"night--owl", std::string(kInvalidLora)},
       }) {
    EXPECT_EQ(text_of(app::loras::check_recovery_entry("Night  Owl 3.qorlora", "x", kDigest, recovery)), message)
        << recovery;
  }
  // The entry does match the base name, yet a bad digest is still refused.
  EXPECT_EQ(text_of(app::loras::check_recovery_entry("Night  Owl 3.qorlora", "x", "bad", "night-owl-3")),
            "The reviewed LoRA package identity is invalid.");
}

TEST(LoraIdentity, FindingAnInstallationReadsItsReceiptFromAPlainFolder) {
  TempDir dir;
  // Resolves links in the temporary path, so the link made below is the one under test.
  const fs::path base = fs::canonical(dir.path());
  LoraPackageFixture fixture;
  const fs::path package = dir.write("Ink Wash.qorlora", forge_zip(fixture.entries()));
  const auto inspected = formats::inspect_lora_package(package, formats::TrustedPublisherSet{}).value();
  const fs::path root = base / "data/managed-loras";
  // The receipt is the folder's only file: finding an installation does not need the factor files.
  dir.write("data/managed-loras/ink-wash/.qorlora-install.json",
            formats::lora_bundle::encode_lora_install_receipt(
                formats::make_lora_install_receipt(inspected, "Ink Wash.qorlora")));

  auto found = app::loras::find_managed_lora(root, "ink-wash");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->directory, root / "ink-wash");
  EXPECT_EQ(found->manifest, fixture.manifest);
  EXPECT_EQ(found->package_file_name, "Ink Wash.qorlora");

  dir.write("data/managed-loras/plain-file", "x");
  // The link leads to the good installation above and is refused all the same, because the entry
  // itself must be a plain folder.
  fs::create_directory_symlink(root / "ink-wash", root / "linked");
  fs::create_directory(root / "no-receipt");
  for (auto [id, message] : std::vector<std::pair<std::string, std::string>>{
           {"plain-file", "The selected managed LoRA is missing or unsafe."},
           {"linked", "The selected managed LoRA is missing or unsafe."},
           {"absent", "The selected managed LoRA is missing or unsafe."},
           {"Ink-Wash", std::string(kInvalidLora)},
       }) {
    EXPECT_EQ(text_of(app::loras::find_managed_lora(root, id)), message) << id;
  }
  // Only the failure is checked here, not its wording; text_of gives "ok" for a success.
  EXPECT_NE(text_of(app::loras::find_managed_lora(root, "no-receipt")), "ok");
}

}  // namespace
}  // namespace qor::test
