/*
 * Builds a real installed model folder, damages or alters it in one way, and compares the text
 * that verification returns. The fixture takes a package through inspection, extraction, receipt
 * staging and publication, so the tests start from a folder made by the same calls an install
 * uses. Verification then works from the receipt inside that folder: it reads the receipt, walks
 * the entries on disk and hashes the declared files while reporting progress. Tests that need
 * other package content change the fixture's package before calling install(), because the receipt
 * is made from what inspection returned.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/models/installed_copy.hpp"
#include "app/models/installed_inventory.hpp"
#include "app/models/package_publish.hpp"
#include "app/models/payload_extract.hpp"
#include "formats/model/model_manifest.hpp"
#include "formats/model/model_receipt.hpp"
#include "install_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;
using formats::model_bundle::no_progress;
using test::InstallFixture;
using test::ProgressLog;
using test::text_of;

// A package extracted, given its receipt and published as an assistant package (which needs no
// context archive), as an install leaves it.
class InstalledInventory : public testing::Test {
 protected:
  // The order matters: inspection yields the manifest that extraction checks against, and
  // publication takes the finished staging folder. A failed ASSERT leaves only this helper, so the
  // calling test still runs on after it.
  void install() {
    package_ = fixture_.inspect();
    ASSERT_EQ(text_of(extract_verified_payload(fixture_.package_path(), package_, fixture_.staging(), std::nullopt,
                                               no_progress())),
              "ok");
    // The receipt goes into staging before publication, so the published folder already carries
    // it.
    ASSERT_EQ(text_of(formats::model_bundle::stage_model_install(fixture_.staging(), package_)), "ok");
    ASSERT_EQ(text_of(publish_assistant_package(fixture_.staging(), folder())), "ok");
  }

  // Gives "ok" for a folder that verifies and the error message otherwise, so one string
  // comparison covers both outcomes.
  std::string verify() { return text_of(verify_installed_inventory(folder(), no_progress())); }

  fs::path folder() const { return fixture_.dir / "assistant/fixture-model"; }
  fs::path at(std::string_view rel) const { return folder() / rel; }

  InstallFixture fixture_;
  formats::model_bundle::InspectedModelPackage package_;
};

TEST_F(InstalledInventory, APublishedFolderVerifiesWithProgressToItsEnd) {
  install();
  ProgressLog log;
  // Verification hands back the manifest it read from the receipt, which must equal the one the
  // package was built with.
  auto manifest = verify_installed_inventory(folder(), log.callback());
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(*manifest, fixture_.package.manifest);
  // The total is known before any hashing: the first report is already (0, total) and the last is
  // (total, total).
  EXPECT_EQ(log.first(), std::make_pair(std::uint64_t{0}, fixture_.total_bytes()));
  EXPECT_EQ(log.last(), std::make_pair(fixture_.total_bytes(), fixture_.total_bytes()));

  // Reading the manifest alone takes no progress callback and must agree with the full
  // verification.
  auto read = installed_model_manifest(folder());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, fixture_.package.manifest);
  EXPECT_FALSE(declares_text_encoder_dir(read->files));
}

// Three differences that verification tolerates at once: a known extra file, folders without files
// in them, and a declared file that has become a hard link.
TEST_F(InstalledInventory, AcceptsTheAcceptanceRecordEmptyFoldersAndAFileReplacedByAnIdenticalLink) {
  install();
  test::TempDir other;
  { std::ofstream(at(".qormodel-license-acceptance.json")) << "{}"; }
  fs::create_directories(at("empty/deeper"));
  const fs::path copy = other.write("unet.bin", std::string(3000, 'w'));
  // create_hard_link fails when the target name exists, so the original goes first. The copy holds
  // the same 3000 bytes, and a link count of two is no reason to refuse it.
  fs::remove(at("model/unet.bin"));
  fs::create_hard_link(copy, at("model/unet.bin"));
  EXPECT_EQ(verify(), "ok");
}

TEST_F(InstalledInventory, ALegacyReceiptFailsBeforeTheFolderIsWalked) {
  install();
  // This link would give the "redirected entry" error if the folder were walked. Getting the
  // receipt's sentence instead shows that the receipt is judged first.
  fs::create_directory_symlink(fixture_.dir.path(), at("model/loop"));
  fs::remove(at(".qormodel-install.json"));
  { std::ofstream(at(".qormodel-install.json")) << formats::model_bundle::encode_model_manifest(package_.manifest); }
  EXPECT_EQ(verify(),
            "This package has a legacy unsigned receipt. Reinstall it from its original .qormodel file to restore "
            "Verify and Repair.");
  // A folder with no receipt at all gets a different sentence from one with a legacy receipt.
  EXPECT_EQ(text_of(installed_model_manifest(fs::path(fixture_.dir / "nowhere"))),
            "This model is not managed by an AI Model Package.");
}

// One change to an installed folder, and the sentence that verification gives for it.
struct Damage {
  std::string name;
  std::function<void(const InstalledInventory&, const fs::path& folder)> apply;
  // A function of the folder, not a plain string, because one message contains the full path,
  // which is known only once the temporary folder exists.
  std::function<std::string(const fs::path& folder)> error;
};

class InstalledInventoryDamaged : public InstalledInventory, public testing::WithParamInterface<Damage> {};

// The damage is done after a complete install, so the receipt still describes the undamaged
// folder.
TEST_P(InstalledInventoryDamaged, IsReportedWithItsSentence) {
  install();
  GetParam().apply(*this, folder());
  EXPECT_EQ(verify(), GetParam().error(folder()));
}

// Truncation matters when a declared file is overwritten: no tail of the old content remains. The
// parent folder must exist, since a stream creates no directories.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The text is captured by value because the returned function outlives this call.
std::function<std::string(const fs::path&)> says(std::string text) {
  return [text](const fs::path&) { return text; };
}

// Undeclared and colliding files are reported under a lower-case key: model/Extra.BIN becomes
// model/extra.bin, and UNET.bin beside unet.bin is a collision. A lone UNET.bin still does not
// stand for the declared unet.bin, which counts as missing. These cases need a case-sensitive file
// system. DeclaredFileChanged keeps the size at 2999 + 1 = 3000 bytes, so only its content gives
// it away.
INSTANTIATE_TEST_SUITE_P(
    Changes, InstalledInventoryDamaged,
    testing::Values(
        Damage{"LeftoverHalfWrittenAcceptance",
               [](const auto&, const fs::path& f) { write(f / ".qormodel-license-acceptance.json.partial", "{}"); },
               says("Installed package contains an undeclared file: .qormodel-license-acceptance.json.partial")},
        Damage{"LeftoverHalfWrittenReceipt",
               [](const auto&, const fs::path& f) { write(f / ".qormodel-install.json.partial", "{}"); },
               says("Installed package contains an undeclared file: .qormodel-install.json.partial")},
        Damage{"UndeclaredFileKeyedInLowerCase",
               [](const auto&, const fs::path& f) { write(f / "model/Extra.BIN", "x"); },
               says("Installed package contains an undeclared file: model/extra.bin")},
        Damage{"SymlinkedSubfolder",
               [](const auto&, const fs::path& f) {
                 // The target lies beside the installed folder and really exists, so the link is
                 // refused for being a link and not for dangling.
                 fs::create_directories(f / "../elsewhere");
                 fs::create_directory_symlink(f / "../elsewhere", f / "model/linked");
               },
               [](const fs::path& f) {
                 // This message gives the full path of the link, unlike the others, which name the
                 // entry relative to the folder.
                 return "Installed package contains a redirected entry: " + (f / "model/linked").string();
               }},
        Damage{"NamesThatDifferOnlyInCase",
               [](const auto&, const fs::path& f) { write(f / "model/UNET.bin", std::string(3000, 'w')); },
               says("Installed package paths collide on this filesystem: model/unet.bin")},
        Damage{"DeclaredFileMissing", [](const auto&, const fs::path& f) { fs::remove(f / "model/unet.bin"); },
               says("Installed file is missing: model/unet.bin")},
        Damage{"DeclaredFileInOtherLetterCase",
               [](const auto&, const fs::path& f) { fs::rename(f / "model/unet.bin", f / "model/UNET.bin"); },
               says("Installed file is missing: model/unet.bin")},
        Damage{"DeclaredFileIsAFolder",
               [](const auto&, const fs::path& f) {
                 // The file must go first, as a folder cannot be created over it. The name then
                 // exists with the wrong type, which is reported as unsafe and not as missing.
                 fs::remove(f / "model/unet.bin");
                 fs::create_directories(f / "model/unet.bin");
               },
               says("Installed inventory entry is unsafe: model/unet.bin")},
        Damage{"DeclaredFileIsAFifo",
               [](const auto&, const fs::path& f) {
                 // mkfifo fails on an existing name. An ordinary blocking open for reading would
                 // wait for a writer that never comes, so the entry's type has to be settled
                 // before its content is read.
                 fs::remove(f / "model/unet.bin");
                 ::mkfifo((f / "model/unet.bin").c_str(), 0600);
               },
               says("Installed inventory entry is unsafe: model/unet.bin")},
        Damage{"DeclaredFileChanged",
               [](const auto&, const fs::path& f) { write(f / "model/unet.bin", std::string(2999, 'w') + "x"); },
               says("Installed file failed verification: model/unet.bin")},
        Damage{"DeclaredFileLonger",
               [](const auto&, const fs::path& f) { write(f / "licenses/LICENSE.txt", "Licence terms\n\n"); },
               says("Installed file failed verification: licenses/LICENSE.txt")}),
    [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

TEST_F(InstalledInventory, TheFirstFailingFileInManifestOrderIsReported) {
  // A large file first and a small one last, both damaged: the small one is hashed long before
  // the large one is done.
  fixture_.package.manifest.files.clear();
  // The declared list and the stored contents are emptied together, so that the puts below define
  // both and set the manifest order: intake, a.bin, b0 to b5, licence.
  fixture_.package.files.clear();
  fixture_.package.put("payload/intake.json", test::kFixtureIntake);
  fixture_.package.put("payload/model/a.bin", std::string(24 << 20, 'a'));
  for (int i = 0; i < 6; ++i) fixture_.package.put("payload/model/b" + std::to_string(i) + ".bin", "small");
  fixture_.package.put("licenses/LICENSE.txt", "Licence terms\n");
  install();
  // Each replacement keeps the declared size (24 MiB, 5 bytes and 14 bytes), so a size check
  // cannot find any of them early and the content has to be hashed.
  write(at("model/a.bin"), std::string(24 << 20, 'b'));
  write(at("model/b5.bin"), "SMALL");
  write(at("licenses/LICENSE.txt"), "other terms!!\n");
  // The answer follows the manifest, not the order in which files finish: a.bin is declared before
  // b5.bin and the licence.
  EXPECT_EQ(verify(), "Installed file failed verification: model/a.bin");
}

TEST_F(InstalledInventory, ACancellationEndsTheHashingWithItsMessage) {
  fixture_.package.put("payload/model/unet.bin", std::string(9 << 20, 'u'));
  install();
  auto cancelled = verify_installed_inventory(folder(), [](std::uint64_t done, std::uint64_t) -> Status {
    // The opening report has done at 0 and is let through, so the cancellation comes once bytes
    // have been counted.
    if (done > 0) return fail(test::kCancelled);
    return {};
  });
  EXPECT_EQ(text_of(cancelled), test::kCancelled);
}

TEST_F(InstalledInventory, ADeclaredTextEncoderFolderFileIsReadWithinItsLimit) {
  fixture_.package.put("payload/text-encoder-dir.txt", "model\n");
  install();
  EXPECT_EQ(verify(), "ok");
  // install() has filled package_ from the inspection, so this asks the inspected manifest and not
  // the one under construction.
  EXPECT_TRUE(declares_text_encoder_dir(package_.manifest.files));

  // A receipt signed over a file larger than the limit (no inspection would let it through).
  fixture_.package.put("payload/text-encoder-dir.txt", std::string(5000, ' ') + "model");
  formats::model_bundle::SignedModelManifest signed_package;
  signed_package.manifest = fixture_.package.manifest;
  signed_package.manifest_bytes = fixture_.package.manifest_bytes();
  // The signature covers exactly the bytes stored in manifest_bytes. Encoding the manifest
  // differently for either one would make the receipt fail before the size limit is reached.
  const std::string signature = fixture_.package.signature(signed_package.manifest_bytes);
  // copy overwrites existing elements and cannot grow the target, so the signature must not be
  // longer than that field.
  std::copy(signature.begin(), signature.end(), signed_package.signature.begin());
  signed_package.public_key = fixture_.package.key.public_key;
  fs::remove(at(".qormodel-install.json"));
  ASSERT_EQ(text_of(formats::model_bundle::stage_model_install(folder(), signed_package)), "ok");
  // The file matches the signed manifest in size (5000 + 5 = 5005 bytes) and content, which leaves
  // the limit as the only reason to refuse it.
  write(at("text-encoder-dir.txt"), std::string(5000, ' ') + "model");
  EXPECT_EQ(verify(), "text-encoder-dir.txt exceeds its allowed size");
}

}  // namespace
}  // namespace qor::app::models
