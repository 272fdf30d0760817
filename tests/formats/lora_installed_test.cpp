// Installed LoRA folders: the package file name rule, the install receipt, the licence acceptance
// and the whole folder's proof, each changed one way at a time from a folder that verifies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "formats/lora/lora_acceptance.hpp"
#include "formats/lora/lora_installed.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "formats/lora_installed_fixture.hpp"
#include "formats/lora_package_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using formats::lora_bundle::InstallReceipt;
using formats::lora_bundle::Manifest;

// What text_of gives for a result without an error. The passing cases expect this text and the
// failing ones an error message, so one string comparison serves both.
constexpr std::string_view kPasses = "ok";
// A name that keeps the file name rule, with a space and a capital. The receipt records it, and
// inspection must give it back unchanged.
constexpr std::string_view kFileName = "Ink Wash.qorlora";

// A folder as the install leaves it, built from a package fixture.
struct InstalledFixture {
  // Holds the manifest, the payload files and the signing key. A case that signs something again
  // has to use this same object, because the receipt carries this key's public half.
  LoraPackageFixture package;
  TempDir dir;
  // Initialised from dir, so it must stay declared after it. The folder name is repeated in the
  // "ink-wash/..." paths that the helpers and cases pass to dir.write; change them together.
  fs::path root = dir / "ink-wash";

  formats::InspectedLoraPackage inspected() const { return inspected_lora_package(package); }

  // Builds the record afresh, equal to the one install() writes, so that a case can change one
  // member of a receipt that would otherwise verify.
  InstallReceipt receipt() const { return installed_lora_receipt(package, std::string(kFileName)); }

  void install() const { write_installed_lora(root, package, std::string(kFileName)); }

  // Replaces the receipt with raw bytes and skips the encoder, which lets a test store text that
  // no encoder would produce. Payload and acceptance stay as they were.
  void write_receipt(std::string_view bytes) const { dir.write("ink-wash/.qorlora-install.json", bytes); }
  void write_acceptance(std::string_view bytes) const { dir.write("ink-wash/.qorlora-license-acceptance.json", bytes); }

  // Judges the whole folder (receipt, acceptance and payload) and reduces the outcome to kPasses
  // or the error's message.
  std::string inspect() const { return text_of(formats::inspect_installed_lora(root)); }
};

TEST(LoraInstalled, AFolderAsTheInstallLeavesItVerifiesAndGivesItsManifestAndFileName) {
  InstalledFixture f;
  f.install();
  auto inspected = formats::inspect_installed_lora(f.root);
  ASSERT_TRUE(inspected) << inspected.error().message;
  // The manifest comes back out of the receipt, so this equality covers the round trip through the
  // signed bytes, their base64 form and the parser.
  EXPECT_EQ(inspected->manifest, f.package.manifest);
  EXPECT_EQ(inspected->package_file_name, std::string(kFileName));
  auto receipt = formats::read_lora_install_receipt(f.root);
  ASSERT_TRUE(receipt) << receipt.error().message;
  // The receipt reader's result extends InspectedLoraPackage. The cast narrows the comparison to
  // that base part, which is what the fixture can build.
  EXPECT_EQ(static_cast<const formats::InspectedLoraPackage&>(*receipt), f.inspected());
  // The digest is of the manifest bytes that were signed, not of the receipt file that holds them.
  EXPECT_EQ(formats::installed_lora_manifest_sha256(f.root).value(),
            formats::sha256_hex(f.package.manifest_bytes()));
}

// Full inspection reads the payload and stops at the damaged tensor, while the two receipt readers
// below never depend on it. A broken installation can therefore still be identified by digest,
// display name and file name.
TEST(LoraInstalled, TheReceiptAloneNamesAnInstallationWhosePayloadIsDamaged) {
  InstalledFixture f;
  f.install();
  // Seven bytes in place of a 1024-byte tensor. The receipt and acceptance remain valid, so the
  // payload is the only thing left to fail.
  f.dir.write("ink-wash/factors/0.b.fp16", "damaged");
  EXPECT_EQ(f.inspect(), "installed LoRA file failed verification: factors/0.b.fp16");
  EXPECT_EQ(formats::installed_lora_manifest_sha256(f.root).value(),
            formats::sha256_hex(f.package.manifest_bytes()));
  auto named = formats::read_installed_lora_receipt_manifest(f.root);
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->manifest.display_name, "Ink Wash");
  EXPECT_EQ(named->package_file_name, std::string(kFileName));
}

// Pins the exact bytes: keys in sorted order, two-space indents and no line end after the last
// brace. The acceptance cases search this text for fragments and expect error positions in it, so
// a change of layout breaks them too.
TEST(LoraInstalled, TheWrittenAcceptanceIsTheSortedPrettyRecord) {
  InstalledFixture f;
  EXPECT_EQ(formats::lora_license_acceptance_text(f.package.manifest, kLoraAcceptedAt),
            "{\n"
            "  \"acceptedAtUnix\": 1767225600,\n"
            "  \"license\": {\n"
            "    \"file\": \"payload/LICENSE.txt\",\n"
            "    \"name\": \"MIT\",\n"
            "    \"sourceUrl\": \"https://example.com/mit\"\n"
            "  },\n"
            "  \"loraId\": \"ink-wash\",\n"
            "  \"loraVersion\": \"1.2.0+build_7\",\n"
            "  \"publisherKeyId\": \"" +
                f.package.key_id() +
                "\",\n"
                "  \"schemaVersion\": 1\n"
                "}");
}

// The receipt record changed before it is written.
struct ReceiptCase {
  // Becomes part of the test's name through the generator at the instantiation, so it must be
  // unique in the suite and made of letters, digits and underscores.
  std::string name;
  // Edits the valid record in place. The fixture is passed along so that a case can sign its
  // replacement bytes with the package's own key.
  std::function<void(InstallReceipt&, const InstalledFixture&)> change;
  // The whole message, compared with both the receipt reader's outcome and the folder
  // inspection's.
  std::string expected;
};

// Takes a view with its length, so bytes after a NUL are encoded as well. The small-order case
// needs that.
std::string base64_of(std::string_view text) { return base64_encode(as_bytes(text)); }

// Each case leaves the earlier checks satisfied so that the one it names is reached. A 64-byte
// signature, for example, encodes to 88 characters ending in "=="; dropping two leaves 86 and
// fails as base64, whereas 63 properly encoded bytes decode and fail on length.
const std::vector<ReceiptCase>& receipt_cases() {
  static const std::vector<ReceiptCase> cases = {
      {"SchemaOneWithoutAFileNamePasses", [](auto& r, auto&) {
         // Schema 1 and the missing file name belong together. The next two cases make only one of
         // these changes each, and both are refused as invalid provenance.
         r.schema_version = 1;
         r.package_file_name.reset();
       }, std::string(kPasses)},
      {"SchemaTwoWithoutAFileName", [](auto& r, auto&) { r.package_file_name.reset(); },
       "invalid LoRA install receipt provenance"},
      {"SchemaOneWithAFileName", [](auto& r, auto&) { r.schema_version = 1; },
       "invalid LoRA install receipt provenance"},
      {"SchemaThree", [](auto& r, auto&) { r.schema_version = 3; }, "unsupported LoRA install receipt"},
      {"AFileNameWithAFolder", [](auto& r, auto&) { r.package_file_name = "loras/x.qorlora"; },
       "invalid LoRA package filename in install receipt"},
      {"ASignedManifestThatIsNotBase64", [](auto& r, auto&) { r.signed_manifest += "@"; },
       "LoRA receipt manifest is not valid base64"},
      {"ASignatureWithoutItsPadding", [](auto& r, auto&) { r.signature.resize(r.signature.size() - 2); },
       "LoRA receipt signature is not valid base64"},
      {"APublicKeyWithALineEnd", [](auto& r, auto&) { r.public_key += "\n"; },
       "LoRA receipt public key is not valid base64"},
      {"AKeyOf31Bytes", [](auto& r, auto&) { r.public_key = base64_of(std::string(31, 'k')); },
       "LoRA receipt public key must be 32 bytes"},
      {"ASignatureOf63Bytes", [](auto& r, auto&) { r.signature = base64_of(std::string(63, 's')); },
       "LoRA receipt signature must be 64 bytes"},
      // The identity point, under which OpenSSL accepts (R = identity, S = 0) for any message.
      {"ASmallOrderKeyWithItsForgedSignature", [](auto& r, auto&) {
         // The lengths are right, 1 + 31 = 32 and 1 + 63 = 64 bytes, so neither length check can
         // answer first. The explicit count of 1 builds the leading byte apart from the zeros that
         // follow.
         r.public_key = base64_of(std::string("\x01", 1) + std::string(31, '\0'));
         r.signature = base64_of(std::string("\x01", 1) + std::string(63, '\0'));
       }, "LoRA receipt public key is invalid"},
      {"ASignatureOfOtherBytes", [](auto& r, const InstalledFixture& f) {
         // A genuine signature by the right key, but over different bytes. It passes the base64
         // and length checks, which leaves verification itself to refuse it.
         r.signature = base64_of(f.package.signature("other bytes"));
       }, "LoRA receipt signature verification failed"},
      {"AnEditedManifestCopy", [](auto& r, auto&) { r.manifest.display_name = "Ink Wash 2"; },
       "LoRA receipt manifest was altered"},
      {"ASignedManifestReIndented", [](auto& r, const InstalledFixture& f) {
         // The signed bytes and their signature change together while the receipt's own manifest
         // copy stays. Passing shows that the copy is compared with the signed manifest as a
         // record, not as text.
         json::Writer w;
         f.package.manifest.write_json_pretty(w);  // onto a compact writer: the same record, other bytes
         r.signed_manifest = base64_of(w.text());
         r.signature = base64_of(f.package.signature(w.text()));
       }, std::string(kPasses)},
      {"ASignedManifestThatIsNotJson", [](auto& r, const InstalledFixture& f) {
         // The signature matches these bytes, so verification succeeds and the parser is reached.
         // It takes "n" for the start of null and stops at the "o", which is column 2.
         r.signed_manifest = base64_of("not json");
         r.signature = base64_of(f.package.signature("not json"));
       }, "invalid signed LoRA receipt manifest: expected ident at line 1 column 2"},
      {"ASignedManifestOfAnotherPublisher", [](auto& r, const InstalledFixture& f) {
         // The manifest copy, the signed bytes and the signature all follow the edited manifest,
         // so the altered-copy and signature checks pass. Only the comparison of publisherKeyId
         // with the signing key can still fail.
         Manifest other = f.package.manifest;
         other.publisher_key_id = std::string(64, '0');
         const std::string bytes = formats::lora_bundle::encode_lora_manifest(other);
         r.manifest = other;
         r.signed_manifest = base64_of(bytes);
         r.signature = base64_of(f.package.signature(bytes));
       }, "publisherKeyId does not match the signing key"},
  };
  return cases;
}

class LoraInstalledReceipt : public testing::TestWithParam<ReceiptCase> {};

// Only the receipt differs from a folder that verifies. Expecting the same text from the reader
// alone and from the full inspection shows that inspection passes receipt errors on unchanged.
TEST_P(LoraInstalledReceipt, IsJudgedInItsOrder) {
  InstalledFixture f;
  f.install();
  InstallReceipt receipt = f.receipt();
  // The change must come before the encoding, since the encoded text is what gets stored. The
  // encoder writes the record even when its members contradict each other.
  GetParam().change(receipt, f);
  f.write_receipt(formats::lora_bundle::encode_lora_install_receipt(receipt));
  EXPECT_EQ(text_of(formats::read_lora_install_receipt(f.root)), GetParam().expected);
  EXPECT_EQ(f.inspect(), GetParam().expected);
}

// ValuesIn copies the cases, and the lambda names each test after its case in place of an index.
INSTANTIATE_TEST_SUITE_P(Cases, LoraInstalledReceipt, testing::ValuesIn(receipt_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LoraInstalled, TheReceiptFileIsReadWithinItsCapAndNeverThroughALinkOrAFifo) {
  InstalledFixture f;
  f.install();
  // One byte over the cap. Blanks alone are not valid JSON either, so the message also shows that
  // size is judged before parsing.
  f.write_receipt(std::string(formats::kMaxLoraInstallReceiptBytes + 1, ' '));
  EXPECT_EQ(f.inspect(), "LoRA install receipt is missing, redirected, or too large");
  // Small enough and well-formed, so the first required member is what is missed. Column 2 is the
  // closing brace, where the object ends without it.
  f.write_receipt("{}");
  EXPECT_EQ(f.inspect(), "invalid LoRA install receipt: missing field `schemaVersion` at line 1 column 2");
  const fs::path receipt = f.root / ".qorlora-install.json";
  // A fully valid receipt outside the installed folder. When the link to it is refused, its
  // content cannot be the reason.
  f.dir.write("elsewhere.json", formats::lora_bundle::encode_lora_install_receipt(f.receipt()));
  // The name has to be free first, because create_symlink fails on an existing path. The same goes
  // for mkfifo below.
  fs::remove(receipt);
  fs::create_symlink(f.dir / "elsewhere.json", receipt);
  EXPECT_EQ(f.inspect(), "LoRA install receipt is missing, redirected, or too large");
  fs::remove(receipt);
  // An ordinary blocking open of a FIFO for reading waits until a writer appears, and there is
  // none here. A reader that opened it that way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(receipt.c_str(), 0600), 0);
  EXPECT_EQ(f.inspect(), "LoRA install receipt is missing, redirected, or too large");
  fs::remove(receipt);
  // With nothing under the name, the system's own error is reported, distinct from the shared text
  // for a link, a FIFO or an oversized file.
  EXPECT_EQ(f.inspect(), "could not inspect LoRA install receipt: No such file or directory");
}

// The acceptance record's text, given the one the install writes.
struct AcceptanceCase {
  std::string name;
  // Returns the complete new text, so a case may edit the valid record or discard it, as the array
  // case does.
  std::function<std::string(const std::string&)> change;
  std::string expected;
};

// Replaces the first occurrence only; callers pick fragments whose first match is the one they
// mean. A fragment that is not found fails the test, so a case cannot quietly run on unchanged
// text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  // EXPECT rather than ASSERT, because ASSERT leaves by a plain return and this function has a
  // value to return.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Shared by the cases where the record parses but disagrees with the manifest. Namespace-scope
// objects are initialised from top to bottom, so it stands above the table that copies it.
const std::string kMismatch = "LoRA license acceptance does not match the signed package";

const std::vector<AcceptanceCase>& acceptance_cases() {
  static const std::vector<AcceptanceCase> cases = {
      {"AsWritten", [](const std::string& t) { return t; }, std::string(kPasses)},
      {"SchemaVersionTwo",
       [](const std::string& t) { return replaced(t, "\"schemaVersion\": 1", "\"schemaVersion\": 2"); }, kMismatch},
      {"SchemaVersionOnePointZero",
       [](const std::string& t) { return replaced(t, "\"schemaVersion\": 1", "\"schemaVersion\": 1.0"); }, kMismatch},
      {"SchemaVersionAsText",
       [](const std::string& t) { return replaced(t, "\"schemaVersion\": 1", "\"schemaVersion\": \"1\""); }, kMismatch},
      {"AnotherLoraVersion", [](const std::string& t) { return replaced(t, "1.2.0+build_7", "1.2.1"); }, kMismatch},
      {"AnotherLicenceName", [](const std::string& t) { return replaced(t, "\"MIT\"", "\"MIT-0\""); }, kMismatch},
      {"ALicenceWithAFourthKey",
       [](const std::string& t) { return replaced(t, "\"name\": \"MIT\"", "\"name\": \"MIT\", \"extra\": 1"); },
       kMismatch},
      {"NoLoraId", [](const std::string& t) { return replaced(t, "\"loraId\": \"ink-wash\",", ""); }, kMismatch},
      {"AnArray", [](const std::string&) { return std::string("[]"); }, kMismatch},
      {"AnExtraKeyAndAnotherTime",
       [](const std::string& t) {
         // The time and unknown top-level keys are not compared, so both edits pass together.
         // Inside the license object an extra key is refused, as the fourth-key case shows.
         return replaced(replaced(t, "1767225600", "1"), "\"loraId\"", "\"note\": null, \"loraId\"");
       },
       std::string(kPasses)},
      {"ALicenceWithoutItsFile",
       [](const std::string& t) { return replaced(t, "\"file\": \"payload/LICENSE.txt\",", ""); }, kMismatch},
      {"LicenceKeysReordered",
       [](const std::string& t) {
         // Cuts the file member out and puts it back after sourceUrl. That member was last and had
         // no comma, so the insertion brings its own and the text stays valid JSON. Passing shows
         // that key order does not matter.
         const std::string without_file = replaced(t, "\"file\": \"payload/LICENSE.txt\",\n", "");
         return replaced(without_file, "\"sourceUrl\": \"https://example.com/mit\"",
                         "\"sourceUrl\": \"https://example.com/mit\", \"file\": \"payload/LICENSE.txt\"");
       },
       std::string(kPasses)},
      {"ARepeatedKey", [](const std::string& t) { return replaced(t, "\"loraId\"", "\"loraId\": \"x\", \"loraId\""); },
       "invalid LoRA license acceptance: duplicate field `loraId` at line 8 column 25"},
      {"TrailingText", [](const std::string& t) { return t + " x"; },
       "invalid LoRA license acceptance: trailing characters at line 12 column 3"},
  };
  return cases;
}

class LoraInstalledAcceptance : public testing::TestWithParam<AcceptanceCase> {};

// The edited text derives from the record for the same manifest and time, so the edit is the only
// difference. The receipt and payload still verify, which leaves the acceptance to decide the
// outcome.
TEST_P(LoraInstalledAcceptance, MustRepeatTheSignedLicence) {
  InstalledFixture f;
  f.install();
  f.write_acceptance(GetParam().change(formats::lora_license_acceptance_text(f.package.manifest, kLoraAcceptedAt)));
  EXPECT_EQ(f.inspect(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoraInstalledAcceptance, testing::ValuesIn(acceptance_cases()),
                         [](const auto& info) { return info.param.name; });

// The installed folder changed after the install.
struct FolderCase {
  std::string name;
  // Returns nothing, which allows ASSERT macros inside the lambdas. Such a failure leaves only the
  // lambda, and the inspection after it still runs.
  std::function<void(const InstalledFixture&)> change;
  std::string expected;
};

// For files and links. Removing a folder with content needs remove_all, as the missing-factors
// case uses, because fs::remove raises an error there.
void remove_path(const InstalledFixture& f, std::string_view rel) { fs::remove(f.root / rel); }

// Three kinds of change: a listed file that is damaged, absent or not a regular file; an entry the
// manifest does not list; and names that collide once normalised. The letter-case collision needs
// a file system that keeps both spellings apart. Empty folders are the tolerated extra.
const std::vector<FolderCase>& folder_cases() {
  static const std::vector<FolderCase> cases = {
      {"AFactorAByteShorter",
       [](const InstalledFixture& f) { fs::resize_file(f.root / "factors/0.a.fp16", 1023); },
       "installed LoRA file failed verification: factors/0.a.fp16"},
      {"AFactorOfTheSameSizeChanged",
       [](const InstalledFixture& f) { f.dir.write("ink-wash/factors/0.b.fp16", tensor_bytes('c')); },
       "installed LoRA file failed verification: factors/0.b.fp16"},
      {"TheLicenceAndAFactorChanged",
       [](const InstalledFixture& f) {
         // The factor is damaged first, yet the licence is expected in the message: the report
         // follows the manifest's order, not the order of the changes.
         f.dir.write("ink-wash/factors/0.b.fp16", "x");
         f.dir.write("ink-wash/LICENSE.txt", "x");
       },
       "installed LoRA file failed verification: LICENSE.txt"},
      {"AFactorMissing", [](const InstalledFixture& f) { remove_path(f, "factors/0.b.fp16"); },
       "installed LoRA file is absent: factors/0.b.fp16"},
      {"TheFactorsFolderMissing", [](const InstalledFixture& f) { fs::remove_all(f.root / "factors"); },
       "installed LoRA file is absent: factors/0.a.fp16"},
      {"AFactorThatIsALink",
       [](const InstalledFixture& f) {
         // The tensor moves outside the folder and a link takes its place. Its bytes are still
         // right when read through the link, so the refusal is for the link alone.
         fs::rename(f.root / "factors/0.a.fp16", f.dir / "0.a.fp16");
         fs::create_symlink(f.dir / "0.a.fp16", f.root / "factors/0.a.fp16");
       },
       "installed LoRA file is unsafe: factors/0.a.fp16"},
      {"AFactorThatIsAFolder",
       [](const InstalledFixture& f) {
         // The file must go first, as a folder cannot be created over it. What remains has the
         // listed name but is not a regular file.
         remove_path(f, "factors/0.a.fp16");
         fs::create_directory(f.root / "factors/0.a.fp16");
       },
       "installed LoRA file is unsafe: factors/0.a.fp16"},
      {"AFactorThatIsAFifo",
       [](const InstalledFixture& f) {
         remove_path(f, "factors/0.a.fp16");
         // Nothing writes to this FIFO, so inspection has to recognise its type without waiting on
         // a read.
         ASSERT_EQ(::mkfifo((f.root / "factors/0.a.fp16").c_str(), 0600), 0);
       },
       "installed LoRA file is unsafe: factors/0.a.fp16"},
      {"AReadme", [](const InstalledFixture& f) { f.dir.write("ink-wash/README.txt", "hello"); },
       "installed LoRA contains missing or unexpected files"},
      {"AReceiptBackupInASubfolder",
       [](const InstalledFixture& f) { f.dir.write("ink-wash/old/.qorlora-install.json", "{}"); },
       "installed LoRA contains missing or unexpected files"},
      {"AnEmptyExtraFolder", [](const InstalledFixture& f) { fs::create_directories(f.root / "empty/inner"); },
       std::string(kPasses)},
      {"AnExtraLinkIntoTheFolder",
       [](const InstalledFixture& f) { fs::create_symlink("LICENSE.txt", f.root / "factors/licence-link"); },
       "installed LoRA contains a redirected entry"},
      {"TheFactorsFolderALinkToACopy",
       [](const InstalledFixture& f) {
         // The tensors themselves are still regular files with the right bytes; only a parent
         // folder is a link. That gives the redirected-entry message rather than the unsafe-file
         // one for a linked tensor.
         fs::rename(f.root / "factors", f.dir / "factors-copy");
         fs::create_symlink(f.dir / "factors-copy", f.root / "factors");
       },
       "installed LoRA contains a redirected entry"},
      {"ACopyDifferingInLetterCase",
       [](const InstalledFixture& f) { f.dir.write("ink-wash/FACTORS/0.A.FP16", tensor_bytes('a')); },
       "duplicate installed LoRA path factors/0.a.fp16"},
      {"TwoNamesThatAreNotUtf8",
       [](const InstalledFixture& f) {
         // Two different names on disk. Neither last byte is valid UTF-8, and each turns into the
         // replacement character U+FFFD, so both read as the same path and count as a duplicate.
         f.dir.write("ink-wash/x\xff", "1");
         f.dir.write("ink-wash/x\xfe", "2");
       },
       "duplicate installed LoRA path x\xef\xbf\xbd"},
      {"NoAcceptance", [](const InstalledFixture& f) { remove_path(f, ".qorlora-license-acceptance.json"); },
       "could not inspect LoRA license acceptance: No such file or directory"},
  };
  return cases;
}

class LoraInstalledFolder : public testing::TestWithParam<FolderCase> {};

// The change is applied to a complete installation, so the expected text is the effect of that
// change alone.
TEST_P(LoraInstalledFolder, HoldsExactlyItsPackage) {
  InstalledFixture f;
  f.install();
  GetParam().change(f);
  EXPECT_EQ(f.inspect(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoraInstalledFolder, testing::ValuesIn(folder_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LoraInstalled, TheFolderItselfMustBeARealFolder) {
  InstalledFixture f;
  f.install();
  EXPECT_EQ(text_of(formats::inspect_installed_lora(f.dir / "absent")),
            "could not inspect installed LoRA: No such file or directory");
  // The link leads to a folder that verifies, so only the link can be refused. A plain file gets
  // the same message below, while an absent path reports the system error.
  fs::create_symlink(f.root, f.dir / "link");
  EXPECT_EQ(text_of(formats::inspect_installed_lora(f.dir / "link")),
            "installed LoRA directory is missing or redirected");
  f.dir.write("file", "x");
  EXPECT_EQ(text_of(formats::inspect_installed_lora(f.dir / "file")),
            "installed LoRA directory is missing or redirected");
}

// The outcome must not depend on which check finishes first: among several failures, the one
// earliest in the manifest is reported.
TEST(LoraInstalled, OfManyDamagedFilesTheFirstInManifestOrderIsReported) {
  InstalledFixture f;
  // Forty factors more, hashed side by side.
  for (int i = 1; i <= 40; ++i) {
    // Adds factors 1 to 40 beside the fixture's factor 0, two files each, so 80 more. The record
    // and its files must be added together, since the factor names its tensors by path. The seeds
    // run to 40 and from 65 to 104, which fits a char.
    const formats::FactorRecord factor = lora_factor("blocks." + std::to_string(i) + ".attn", std::to_string(i));
    f.package.manifest.factors.push_back(factor);
    f.package.put(factor.a.path, tensor_bytes(static_cast<char>(i)));
    f.package.put(factor.b.path, tensor_bytes(static_cast<char>(i + 64)));
  }
  f.install();
  // Establishes that the enlarged package verifies, so the failures below come from the damage
  // alone.
  ASSERT_EQ(f.inspect(), kPasses);
  // 37.b precedes 38.a in the manifest, so its failed verification is reported although the later
  // file is missing altogether.
  fs::resize_file(f.root / "factors/37.b.fp16", 10);
  fs::remove(f.root / "factors/38.a.fp16");
  EXPECT_EQ(f.inspect(), "installed LoRA file failed verification: factors/37.b.fp16");
  // Damaged last but listed before both others, so it takes over the report.
  fs::resize_file(f.root / "factors/29.a.fp16", 10);
  EXPECT_EQ(f.inspect(), "installed LoRA file failed verification: factors/29.a.fp16");
}

TEST(LoraInstalled, AFileProvedWhileItWasWrittenIsTakenOnlyWhileItIsThatFile) {
  InstalledFixture f;
  f.install();
  // Maps a path inside the folder to the file's device and inode, and the digest proved for it. A
  // proof counts only when that identity and the manifest's digest both match.
  formats::ProvedLoraFiles proved;
  for (const auto& record : f.package.manifest.files) {
    // Drops the eight characters of "payload/", so "payload/LICENSE.txt" becomes "LICENSE.txt",
    // the form that installed paths and proof keys use.
    const std::string rel = record.path.substr(8);
    struct stat st {};
    ASSERT_EQ(::stat((f.root / rel).c_str(), &st), 0);
    proved[rel] = {{st.st_dev, st.st_ino}, record.sha256};
  }
  EXPECT_EQ(text_of(formats::inspect_installed_lora(f.root, proved)), kPasses);

  // Another file of the same size under the name is read and judged.
  const fs::path tensor = f.root / "factors/0.a.fp16";
  // Keeps the tensor's size, so a size check alone could not tell the two apart.
  const std::string other(fs::file_size(tensor), 'x');
  // Written beside the tensor and renamed over it, so that the name leads to a new inode.
  // Rewriting the tensor in place would keep the proved inode. The rename also leaves no extra
  // file behind.
  write_installed_file(f.root / "replacement", other);
  fs::rename(f.root / "replacement", tensor);
  EXPECT_EQ(text_of(formats::inspect_installed_lora(f.root, proved)),
            "installed LoRA file failed verification: factors/0.a.fp16");

  // So is the file itself when the digest proved is not its record's.
  write_installed_file(f.root / "replacement", tensor_bytes('a'));
  // Puts the right bytes back, again under an inode that the old proof does not name.
  fs::rename(f.root / "replacement", tensor);
  struct stat st {};
  ASSERT_EQ(::stat(tensor.c_str(), &st), 0);
  // The identity is now current but the digest is not the manifest's. The proof is set aside and
  // the file is read; its bytes are right, so inspection passes.
  proved["factors/0.a.fp16"] = {{st.st_dev, st.st_ino}, std::string(64, '0')};
  EXPECT_EQ(text_of(formats::inspect_installed_lora(f.root, proved)), kPasses);
  ::truncate(tensor.c_str(), 1000);
  // Truncation keeps the inode, so the entry still names this file. With its digest not matching
  // the record, the file is judged as it stands: 1000 bytes where 1024 are listed.
  EXPECT_EQ(text_of(formats::inspect_installed_lora(f.root, proved)),
            "installed LoRA file failed verification: factors/0.a.fp16");
}

// The file name rule, case by case.
struct NameCase {
  std::string name;
  // Raw bytes, which need not be valid UTF-8.
  std::string text;
  bool valid;
};

// The extension matches in either letter case and needs something before it: ".qorlora" fails,
// while "..qorlora" has a dot as its stem. The limit is 255 characters with the extension's 8, so
// 247 + 8 passes and 248 + 8 = 256 does not.
const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"Plain", "ink-wash.qorlora", true},
      {"CapitalExtension", "Ink Wash.QORLORA", true},
      {"WithAFolder", "loras/ink.qorlora", false},
      {"WithABackslash", "loras\\ink.qorlora", false},
      {"WithADriveColon", "C:ink.qorlora", false},
      {"TrailingSpace", "ink.qorlora ", false},
      {"LeadingNoBreakSpace", "\xc2\xa0ink.qorlora", false},
      {"Empty", "", false},
      {"Of255Characters", std::string(247, 'a') + ".qorlora", true},
      {"Of255CharactersOfTwoBytes", [] {
         std::string s;
         // Each round adds one character of two bytes, so the name has 247 + 8 = 255 characters
         // but 494 + 8 = 502 bytes. Its passing shows that characters are counted, not bytes.
         for (int i = 0; i < 247; ++i) s += "\xc3\xa9";
         return s + ".qorlora";
       }(), true},
      {"Of256Characters", std::string(248, 'a') + ".qorlora", false},
      {"BackupExtension", "ink.qorlora.bak", false},
      {"OnlyTheExtension", ".qorlora", false},
      {"TwoLeadingDots", "..qorlora", true},
      {"WithATab", "ink\t.qorlora", false},
      {"WithAC1Control", "ink\xc2\x85x.qorlora", false},
      {"NotUtf8", "ink\xff.qorlora", false},
      {"AnotherExtension", "ink.qormodel", false},
      {"NoExtension", "qorlora", false},
  };
  return cases;
}

class LoraPackageFileName : public testing::TestWithParam<NameCase> {};

TEST_P(LoraPackageFileName, FollowsTheRule) {
  // Judges the text alone; no file of that name has to exist.
  EXPECT_EQ(formats::is_valid_lora_package_file_name(GetParam().text), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoraPackageFileName, testing::ValuesIn(name_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qor::test
