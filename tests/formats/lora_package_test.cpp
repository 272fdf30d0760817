/*
 * Checks the inspection of signed LoRA package archives by its exact results and error texts. A
 * fixture supplies a valid entry list, a test or table row changes it, forge_zip packs it into a
 * temporary directory, and inspect_lora_package reads that file. An archive with several faults
 * gives one text, so the expected messages also pin down the order of the checks. A row whose
 * changed manifest should pass the signature check must replace both the manifest and the
 * signature entry.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora_package_fixture.hpp"
#include "formats/model/model_archive.hpp"
#include "formats/model_package_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::formats;
using qor::test::find_entry;
using qor::test::kLoraLicensePath;
using qor::test::ForgeEntry;
using qor::test::LoraPackageFixture;
using qor::test::TempDir;

fs::path write_package(const TempDir& dir, const std::vector<ForgeEntry>& entries) {
  return dir.write("fixture.qorlora", qor::test::forge_zip(entries));
}

// Passes an empty key list, so the refusals compared here do not depend on who published the
// package. The word returned on success matches no expected message, which makes a wrongly
// accepted package visible in the failure text.
std::string inspect_error(const fs::path& path) {
  auto inspected = inspect_lora_package(path, {});
  return inspected ? "inspected" : inspected.error().message;
}

TEST(LoraPackageReader, AValidPackageInspectsAlikeWhetherOrNotItsPublisherIsTrusted) {
  TempDir dir;
  LoraPackageFixture fixture;
  const fs::path path = write_package(dir, fixture.entries());

  auto untrusted = inspect_lora_package(path, {});
  ASSERT_TRUE(untrusted) << untrusted.error().message;
  EXPECT_FALSE(untrusted->publisher_trusted);
  EXPECT_EQ(untrusted->manifest, fixture.manifest);
  EXPECT_EQ(untrusted->manifest_bytes, fixture.manifest_bytes());
  EXPECT_EQ(untrusted->publisher_key, fixture.key.public_key);
  EXPECT_EQ(std::string(untrusted->manifest_signature.begin(), untrusted->manifest_signature.end()),
            fixture.signature(fixture.manifest_bytes()));
  // The package's digest is that of its manifest bytes, not of the ZIP file around them.
  EXPECT_EQ(lora_sha256_hex(*untrusted), sha256_hex(fixture.manifest_bytes()));

  // The matching id stands second, behind one that does not match, so the list has to be searched
  // past its first element.
  auto trusted = inspect_lora_package(path, {std::string(64, 'a'), fixture.key_id()});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_TRUE(trusted->publisher_trusted);
  trusted->publisher_trusted = false;
  EXPECT_EQ(*trusted, *untrusted);
}

TEST(LoraPackageReader, APathThatIsNoRegularFileIsRedirectedWithoutBlocking) {
  TempDir dir;
  LoraPackageFixture fixture;
  const fs::path package = write_package(dir, fixture.entries());
  ASSERT_TRUE(inspect_lora_package(package, {}));
  fs::create_symlink(package, dir / "link.qorlora");
  fs::create_directory(dir / "folder.qorlora");
  // No process writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.qorlora").c_str(), 0600), 0);
  for (const char* name : {"link.qorlora", "folder.qorlora", "fifo.qorlora"}) {
    EXPECT_EQ(inspect_error(dir / name), "LoRA package is redirected or is not a regular file") << name;
  }
  EXPECT_EQ(inspect_error(dir / "absent.qorlora"), "could not inspect LoRA package: No such file or directory");
  // With start position 0, rfind can match at the front alone, so this tests the prefix and leaves
  // the rest of the text open.
  EXPECT_EQ(inspect_error(dir.write("not-a-zip.qorlora", "hello")).rfind("invalid ZIP64 LoRA: ", 0), 0U);
}

// One change to the fixture's entries, and the message the inspection then gives.
struct EntryCase {
  std::string name;
  std::function<void(LoraPackageFixture&, std::vector<ForgeEntry>&)> change;
  std::string expected;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class LoraPackageRefusal : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LoraPackageRefusal, GivesItsMessage) {
  TempDir dir;
  LoraPackageFixture fixture;
  std::vector<ForgeEntry> entries = fixture.entries();
  // The entry list was built before this call, so a row that edits the fixture's manifest has to
  // copy the new bytes into the entries itself.
  GetParam().change(fixture, entries);
  EXPECT_EQ(inspect_error(write_package(dir, entries)), GetParam().expected);
}

// The name must be present, as the lookup result is dereferenced at once. The reference points
// into the vector and must not be used after an insertion or removal.
ForgeEntry& entry(std::vector<ForgeEntry>& entries, std::string_view name) { return *find_entry(entries, name); }

// Re-signs the manifest as it stands in the fixture, under the fixture's key.
void resign(LoraPackageFixture& f, std::vector<ForgeEntry>& entries, const std::string& bytes) {
  // Both entries change together: the signature covers exactly these bytes, so replacing one alone
  // ends in the verification error.
  entry(entries, kLoraManifestEntry).data = bytes;
  entry(entries, kLoraSignatureEntry).data = f.signature(bytes);
}

// Flips the lowest bit of the middle byte and keeps the length, so size checks still pass and a
// checksum or digest has to notice. For "hello", index 5 / 2 = 2 changes and gives "hemlo". The
// text must not be empty.
std::string flipped(std::string bytes) {
  bytes[bytes.size() / 2] ^= 0x01;
  return bytes;
}

const std::string kTensorA(qor::test::kLoraTensorA);

// Several rows sit on either side of a limit. A key of 33 bytes is stopped by the entry's size
// cap, while 31 bytes pass the cap and fail the exact length. A manifest of exactly
// kMaxLoraManifestBytes is read and reaches the signature check.
const EntryCase kEntryCases[] = {
    {"PublisherKeyOf33Bytes",
     [](auto&, auto& e) { entry(e, kLoraPublisherKeyEntry).data += 'x'; },
     "archive entry exceeds its allowed size: qorlora/publisher.pub"},
    {"PublisherKeyOf31Bytes",
     [](auto&, auto& e) { entry(e, kLoraPublisherKeyEntry).data.pop_back(); },
     "publisher public key must be exactly 32 bytes"},
    {"SignatureOf63Bytes", [](auto&, auto& e) { entry(e, kLoraSignatureEntry).data.pop_back(); },
     "manifest signature must be exactly 64 bytes"},
    {"SignatureOf65Bytes", [](auto&, auto& e) { entry(e, kLoraSignatureEntry).data += 'x'; },
     "archive entry exceeds its allowed size: qorlora/manifest.sig"},
    {"ManifestOneByteOverEightMiB",
     [](auto&, auto& e) { entry(e, kLoraManifestEntry).data = std::string(kMaxLoraManifestBytes + 1, ' '); },
     "archive entry exceeds its allowed size: qorlora/manifest.json"},
    {"ManifestOfEightMiBIsReadAndThenFailsItsSignature",
     [](auto&, auto& e) { entry(e, kLoraManifestEntry).data = std::string(kMaxLoraManifestBytes, ' '); },
     "LoRA manifest signature verification failed"},
    {"ManifestDeflated", [](auto&, auto& e) { entry(e, kLoraManifestEntry).method = 8; },
     "unsupported Zip archive: Compression method not supported"},
    {"ManifestInAnUnknownMethod", [](auto&, auto& e) { entry(e, kLoraManifestEntry).method = 12; },
     "unsupported Zip archive: Compression method not supported"},
    {"SignatureMissing", [](auto&, auto& e) { std::erase_if(e, [](auto& x) { return x.name == kLoraSignatureEntry; }); },
     "required archive entry is absent: qorlora/manifest.sig"},
    {"SignatureNamedInOtherLetterCase", [](auto&, auto& e) { entry(e, kLoraSignatureEntry).name = "qorlora/Manifest.sig"; },
     "required archive entry is absent: qorlora/manifest.sig"},
    {"ManifestReindentedAfterSigning",
     [](auto& f, auto& e) {
       // Same content in another layout. The old signature entry stays, and because it covers
       // bytes and not values, verification has to fail.
       qor::json::Writer w(qor::json::Style::compact);
       f.manifest.write_json_pretty(w);
       entry(e, kLoraManifestEntry).data = w.text();
     },
     "LoRA manifest signature verification failed"},
    // OpenSSL accepts the identity key with the signature (R = identity, S = 0) for any message.
    {"SmallOrderPublisherKey",
     [](auto&, auto& e) {
       std::string identity(32, '\0');
       identity[0] = 1;
       entry(e, kLoraPublisherKeyEntry).data = identity;
       // R takes the first 32 bytes and S the last 32, which makes the required 64. The row gets
       // past the length checks this way, and the key itself must be what is refused.
       entry(e, kLoraSignatureEntry).data = identity + std::string(32, '\0');
     },
     "publisher public key is invalid"},
    {"ManifestThatIsNoManifest", [](auto& f, auto& e) { resign(f, e, "{}"); },
     "invalid LoRA manifest: missing field `format` at line 1 column 2"},
    {"PublisherKeyIdOfAnotherKey",
     [](auto& f, auto& e) {
       // The manifest is signed again below, so the signature verifies and the id that does not
       // belong to the key is the fault that remains.
       f.manifest.publisher_key_id = std::string(64, 'a');
       resign(f, e, f.manifest_bytes());
     },
     "publisherKeyId does not match the signing key"},
    {"PayloadEntryDeflated", [](auto&, auto& e) { entry(e, kTensorA).method = 8; },
     "unsupported Zip archive: Compression method not supported"},
    {"PayloadEntryEncrypted", [](auto&, auto& e) { entry(e, kTensorA).flags = qor::test::kForgeEncrypted; },
     "unsupported Zip archive: Encrypted files are not supported"},
    {"PayloadEntryASymbolicLink", [](auto&, auto& e) { entry(e, kTensorA).mode(0120777); },
     "LoRA entries must be stored regular files: payload/factors/0.a.fp16"},
    {"PayloadEntryAFifo", [](auto&, auto& e) { entry(e, kTensorA).mode(0010644); },
     "LoRA entries must be stored regular files: payload/factors/0.a.fp16"},
    {"PayloadEntryABlockDevice", [](auto&, auto& e) { entry(e, kTensorA).mode(0060644); },
     "LoRA entries must be stored regular files: payload/factors/0.a.fp16"},
    {"LicenceSetUserId", [](auto&, auto& e) { entry(e, kLoraLicensePath).mode(0104755); },
     "LoRA entries must be stored regular files: payload/LICENSE.txt"},
    {"SignatureAsACharacterDevice", [](auto&, auto& e) { entry(e, kLoraSignatureEntry).mode(0020644); },
     "LoRA entries must be stored regular files: qorlora/manifest.sig"},
    {"ReadmeBesideThePayload", [](auto&, auto& e) { e.push_back({.name = "readme.txt", .data = "hi"}); },
     "undeclared LoRA archive entry readme.txt"},
    {"FolderEntryForThePayload", [](auto&, auto& e) { e.push_back({.name = "payload/", .data = ""}); },
     "unsafe path segment in \"payload/\""},
    {"LicenceFirstThenANameOfOtherLetterCase",
     [](auto&, auto& e) {
       // Moves the fourth entry to the front: 0 1 2 3 becomes 3 0 1 2. With the licence seen
       // early, the later name in other letter case is a collision. The next row puts that name
       // first and gets the undeclared text instead.
       std::rotate(e.begin(), e.begin() + 3, e.begin() + 4);
       e.push_back({.name = "payload/license.TXT", .data = "x"});
     },
     "duplicate or case-colliding archive entry payload/license.TXT"},
    {"UndeclaredNameFirst",
     [](auto&, auto& e) { e.insert(e.begin(), ForgeEntry{.name = "payload/license.TXT", .data = "x"}); },
     "undeclared LoRA archive entry payload/license.TXT"},
    {"PayloadAlteredUnderItsOldCrc",
     [](auto&, auto& e) {
       ForgeEntry& a = entry(e, kTensorA);
       // Must come before the flip, so that the stored CRC belongs to the old data. The next row
       // leaves this field alone, and there the manifest's SHA-256 catches the change.
       a.crc = qor::test::crc32_of(a.data);
       a.data = flipped(a.data);
     },
     "Invalid checksum"},
    {"PayloadAlteredWithItsCrcFixed", [](auto&, auto& e) { entry(e, kTensorA).data = flipped(entry(e, kTensorA).data); },
     "SHA-256 mismatch for payload/factors/0.a.fp16"},
    {"DeclaredFileAbsent", [](auto&, auto& e) { std::erase_if(e, [](auto& x) { return x.name == kTensorA; }); },
     "declared LoRA file is absent: payload/factors/0.a.fp16"},
    {"LicenceOfAnotherLength", [](auto&, auto& e) { entry(e, kLoraLicensePath).data += "more"; },
     "size mismatch for payload/LICENSE.txt"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoraPackageRefusal, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return info.param.name; });

TEST(LoraPackageReader, TheFirstPayloadFailureInListOrderIsReported) {
  TempDir dir;
  LoraPackageFixture fixture;
  std::vector<ForgeEntry> entries = fixture.entries();
  // Altered licence (listed first) and a missing tensor after it: the licence is judged first
  // although its digest comes from the helper thread.
  entry(entries, kLoraLicensePath).data = flipped(entry(entries, kLoraLicensePath).data);
  // A missing entry can be seen without hashing, so reporting faults as they turn up would name
  // this one first.
  std::erase_if(entries, [](auto& x) { return x.name == qor::test::kLoraTensorB; });
  EXPECT_EQ(inspect_error(write_package(dir, entries)), "SHA-256 mismatch for payload/LICENSE.txt");
}

TEST(LoraPackageReader, AnArchiveCountingMoreEntriesThanAPackageMayHoldIsRefusedFromItsEndRecords) {
  TempDir dir;
  std::vector<ForgeEntry> entries(kMaxLoraPackageEntries + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = "payload/f" + std::to_string(i);
  const std::string message = inspect_error(write_package(dir, entries));
  // The same prefix is given to a file that is no ZIP. Had the entries been examined, an absent
  // required entry or an undeclared name would have been reported instead.
  EXPECT_EQ(message.rfind("invalid ZIP64 LoRA: ", 0), 0U) << message;
}

}  // namespace
