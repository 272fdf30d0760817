/*
 * Builds small model packages as real zip files in a temporary folder and checks how inspection
 * accepts or refuses them, down to the wording of the error. A package starts from a valid
 * ModelPackageFixture. A test changes it either before entries() is called, so that the manifest
 * is signed with the change in it, or afterwards in the entry list, where the signature still
 * covers the old bytes. model_package_at writes the entries to disk and model_inspect_error
 * reduces the result to one string. The later tests go below inspection and call the archive reads
 * and the hashing copy directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "formats/model/model_archive.hpp"
#include "formats/model/model_entry_hash.hpp"
#include "formats/model/model_package_check.hpp"
#include "formats/model_package_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_entry_digest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::formats::model_bundle;
using qor::test::find_entry;
using qor::test::ForgeEntry;
using qor::test::ModelPackageFixture;
using qor::test::TempDir;

// The file name is fixed, so one TempDir holds one such package at a time.
fs::path model_package_at(const TempDir& dir, const std::vector<ForgeEntry>& entries) {
  return dir.write("fixture.qormodel", qor::test::forge_zip(entries));
}

// Success comes back as the word "inspected", so a package that should have been refused shows up
// as a plain string mismatch instead of a read of an error that is not there.
std::string model_inspect_error(const fs::path& path, const TrustedPublisherSet& trusted = {}) {
  auto inspected = inspect_model_package(path, trusted);
  return inspected ? "inspected" : inspected.error().message;
}

TEST(ModelInspect, AValidPackageInspectsAndTellsWhetherItsPublisherIsTrusted) {
  TempDir dir;
  ModelPackageFixture fixture;
  const fs::path path = model_package_at(dir, fixture.entries());

  // An empty trusted set does not make inspection fail: trust is reported in a flag, and the
  // caller has to look at it.
  auto untrusted = inspect_model_package(path, {});
  ASSERT_TRUE(untrusted) << untrusted.error().message;
  EXPECT_FALSE(untrusted->publisher_trusted);
  EXPECT_EQ(untrusted->manifest, fixture.manifest);
  EXPECT_EQ(untrusted->manifest_bytes, fixture.manifest_bytes());
  EXPECT_EQ(untrusted->public_key, fixture.key.public_key);
  // The fixture signs a second time here. Ed25519 signing is deterministic, so the same seed and
  // the same manifest bytes give the same 64 bytes as those in the package.
  EXPECT_EQ(std::string(untrusted->signature.begin(), untrusted->signature.end()),
            fixture.signature(fixture.manifest_bytes()));
  EXPECT_EQ(untrusted->package_kind(), "custom");
  EXPECT_TRUE(untrusted->intake.tool_assets.empty());
  EXPECT_EQ(untrusted->manifest_sha256(), qor::test::sha256sum_of_zip_entry(path, kPackageManifestEntry));

  // The set holds the fixture's key id beside an unrelated one, so a single match among several
  // ids is enough.
  auto trusted = inspect_model_package(path, {fixture.manifest.publisher_key_id, std::string(64, 'a')});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_TRUE(trusted->publisher_trusted);
}

TEST(ModelInspect, AControlPackageKeepsItsToolAssetsAndATextEncoderFolderIsChecked) {
  TempDir dir;
  ModelPackageFixture fixture;
  // The manifest's runtime has to agree with the runtimeId in the intake put next. The order of
  // these changes is free, because nothing is signed until entries() runs.
  fixture.manifest.runtime = {"qor-image-control", "1"};
  fixture.put("payload/intake.json",
              R"({"id":"fixture-model","runtimeId":"qor-image-control","kind":"control","control":)"
              R"({"type":"pose","contractId":"sdxl-pose","assets":{"model":"pose/model.onnx"},"defaults":{}}})");
  fixture.put("payload/pose/model.onnx", "onnx");
  // The folder is written relative to payload/, and the line break after it must not count as part
  // of the name. No entry stands for the folder itself; it exists only as the prefix of
  // payload/encoders/clip/model.bin.
  fixture.put("payload/text-encoder-dir.txt", "encoders/clip\n");
  fixture.put("payload/encoders/clip/model.bin", "clip");
  auto inspected = inspect_model_package(model_package_at(dir, fixture.entries()), {});
  ASSERT_TRUE(inspected) << inspected.error().message;
  EXPECT_EQ(inspected->package_kind(), "control");
  // The intake says pose/model.onnx, and the asset comes back under its archive path, with
  // payload/ in front.
  EXPECT_EQ(inspected->intake.tool_assets, std::set<std::string>{"payload/pose/model.onnx"});
}

// One change to a valid package and the sentence that refuses it.
struct RefusalCase {
  // Becomes part of the GoogleTest test name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::function<void(ModelPackageFixture&)> change_files;         // before the entries are made
  // Gets the fixture as well, so that a case can sign its altered manifest again with the same
  // key.
  std::function<void(ModelPackageFixture&, std::vector<ForgeEntry>&)> change_entries;  // after
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the object's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The entry must exist: find_entry returns null for an unknown name and the result is dereferenced
// at once.
void set_entry(std::vector<ForgeEntry>& entries, std::string_view name, std::string data) {
  find_entry(entries, name)->data = std::move(data);
}

std::vector<RefusalCase> refusal_cases() {
  // The lambdas below capture this by value because they run long after this function has
  // returned.
  const std::string unet = "payload/model/unet.bin";
  // replace_content leaves the manifest record stale, and the length of the new content picks the
  // rule that fails. "short" has 5 bytes against a recorded 3000 and gives a size mismatch, while
  // "Licence termz\n" keeps the recorded 14 bytes and gets as far as the digest. put() renews the
  // record, so its cases pass both checks and fail on what the content says.
  return {
      {"AnExtraEntry", {},
       [](auto&, auto& e) { e.push_back({.name = "payload/extra.bin", .data = "x"}); },
       "undeclared archive entry payload/extra.bin"},
      {"ADeflatedEntry", {}, [unet](auto&, auto& e) { find_entry(e, unet)->method = 8; },
       "compressed archive entries are not permitted: payload/model/unet.bin"},
      {"AnExplicitFolderEntry", {},
       [](auto&, auto& e) { e.push_back({.name = "payload/", .data = "", .external_attributes = 040755u << 16}); },
       "unsafe path segment in \"payload/\""},
      {"ADeclaredEntryTwice", {}, [unet](auto&, auto& e) { e.push_back(*find_entry(e, unet)); },
       "duplicate archive entry payload/model/unet.bin"},
      {"AControlEntryInAnotherLetterCaseThatTheManifestDeclares",
       [](auto& f) { f.put("QORMODEL/publisher.pub", "k"); }, {},
       "duplicate archive entry QORMODEL/publisher.pub"},
      {"AMissingDeclaredFile", {}, [unet](auto&, auto& e) { std::erase_if(e, [&](auto& x) { return x.name == unet; }); },
       "declared file is absent: payload/model/unet.bin"},
      {"AnEntryOfAnotherSize", [unet](auto& f) { f.replace_content(unet, "short"); }, {},
       "size mismatch for payload/model/unet.bin"},
      {"AMissingPublisherKey", {},
       [](auto&, auto& e) { std::erase_if(e, [](auto& x) { return x.name == "qormodel/publisher.pub"; }); },
       "bundle is missing qormodel/publisher.pub"},
      {"AManifestByteChangedThatAlsoBreaksAFieldRule", {},
       [](auto&, auto& e) {
         // Ten characters, quotes included, are replaced by ten, so the manifest keeps its size
         // and stays valid JSON. The expected sentence shows that the signature is checked before
         // any field rule.
         auto& m = find_entry(e, "qormodel/manifest.json")->data;
         m.replace(m.find("\"qormodel\""), 10, "\"qormodeX\"");
       },
       "manifest signature verification failed"},
      {"ASignatureOf65Bytes", {}, [](auto&, auto& e) { find_entry(e, "qormodel/manifest.sig")->data += 'x'; },
       "qormodel/manifest.sig exceeds its allowed size"},
      {"ASignatureOf63Bytes", {}, [](auto&, auto& e) { find_entry(e, "qormodel/manifest.sig")->data.pop_back(); },
       "manifest signature must be exactly 64 bytes"},
      {"AShortKeyBeforeAShortSignature", {},
       [](auto&, auto& e) {
         // Both parts lose one byte, leaving 63 and 31. Only the key is reported, which pins the
         // order of the two length checks.
         find_entry(e, "qormodel/manifest.sig")->data.pop_back();
         find_entry(e, "qormodel/publisher.pub")->data.pop_back();
       },
       "publisher public key must be exactly 32 bytes"},
      {"AKeyOf33Bytes", {}, [](auto&, auto& e) { find_entry(e, "qormodel/publisher.pub")->data += 'k'; },
       "qormodel/publisher.pub exceeds its allowed size"},
      {"ASmallOrderKeyWithTheSignatureItAcceptsForAnyMessage", {},
       [](auto&, auto& e) {
         // Encodes the identity point, y = 1 in little-endian order. With R as the identity and S
         // = 0, the equation S*B = R + k*A has the identity on both sides whatever k is, so this
         // signature fits any message. Refusing the key itself is what stops it.
         std::string identity(32, '\0');
         identity[0] = 1;
         set_entry(e, "qormodel/publisher.pub", identity);
         set_entry(e, "qormodel/manifest.sig", identity + std::string(32, '\0'));
       },
       "publisher public key is invalid"},
      {"AKeyThatIsNoCurvePoint", {},
       [](auto&, auto& e) {
         // In little-endian order this is y = 2^255 - 1 with the sign bit clear, which lies above
         // the field prime 2^255 - 19.
         std::string bytes(32, '\xff');
         bytes[31] = '\x7f';
         set_entry(e, "qormodel/publisher.pub", bytes);
       },
       "publisher public key is invalid"},
      {"ASignedManifestThatIsNotAManifest", {},
       [](auto& f, auto& e) {
         // The new text is signed again, so the signature holds and parsing is the first step to
         // fail. "true" is valid JSON of the wrong type and ends at column 4.
         set_entry(e, "qormodel/manifest.json", "true");
         set_entry(e, "qormodel/manifest.sig", f.signature("true"));
       },
       "invalid manifest: invalid type: boolean `true`, expected struct Manifest at line 1 column 4"},
      {"AManifestBrokenBeforeItWasSigned", [](auto& f) { f.manifest.installed_bytes += 1; }, {},
       "installedBytes does not match payload inventory"},
      {"AnIntakeWhoseBytesDifferFromItsDigest", [](auto& f) { f.replace_content("payload/intake.json", std::string(
                                                                   std::string(qor::test::kFixtureIntake).size(), '{')); },
       {}, "SHA-256 mismatch for payload/intake.json"},
      {"AnIntakeThatBreaksTheContract",
       [](auto& f) { f.put("payload/intake.json", R"({"id":"fixture-model","runtimeId":"qor-sdxl-snapdragon"})"); },
       {}, "portable model intake must declare kind=custom, video, utility, or control"},
      {"AToolAssetTheManifestDoesNotList",
       [](auto& f) {
         // The intake put below names canny/model.onnx, but no file of that name is added, so the
         // manifest has no record of it.
         f.manifest.runtime = {"qor-image-control", "1"};
         f.put("payload/intake.json",
               R"({"id":"fixture-model","runtimeId":"qor-image-control","kind":"control","control":)"
               R"({"type":"canny","contractId":"c","assets":{"model":"canny/model.onnx"},"defaults":{}}})");
       },
       {}, "portable tool asset is absent from the signed payload: payload/canny/model.onnx"},
      {"ALicenceWhoseBytesDifferFromItsDigest", [](auto& f) { f.replace_content("licenses/LICENSE.txt", "Licence termz\n"); },
       {}, "SHA-256 mismatch for licenses/LICENSE.txt"},
      {"ATextEncoderFileOf4097Bytes", [](auto& f) { f.put("payload/text-encoder-dir.txt", std::string(4097, 'e')); }, {},
       "payload/text-encoder-dir.txt exceeds its allowed size"},
      {"ATextEncoderFolderWithNothingInIt", [](auto& f) { f.put("payload/text-encoder-dir.txt", "encoders"); }, {},
       "text-encoder-dir.txt points to missing package directory \"encoders\""},
  };
}

class ModelInspectRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(ModelInspectRefuses, WithTheSentenceOfTheFirstBrokenRule) {
  TempDir dir;
  ModelPackageFixture fixture;
  // A case fills in only the change it needs. Calling an empty std::function would throw, hence
  // the test before each call.
  if (GetParam().change_files) GetParam().change_files(fixture);
  // Encodes and signs the manifest as it stands now, so file changes must be finished by this
  // point and entry changes can only follow it.
  auto entries = fixture.entries();
  if (GetParam().change_entries) GetParam().change_entries(fixture, entries);
  EXPECT_EQ(model_inspect_error(model_package_at(dir, entries)), GetParam().expected);
}

// The case name ends the full test name, so one refusal can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(ModelInspect, ModelInspectRefuses, testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ModelInspect, OnlyARegularFileIsInspectedAndAFifoNeverBlocks) {
  TempDir dir;
  ModelPackageFixture fixture;
  const fs::path package = model_package_at(dir, fixture.entries());
  const std::string redirected = "The model package is redirected or is not a regular file.";

  // The link leads to a valid package, so the link itself is the only possible ground for refusal.
  fs::create_symlink(package, dir / "link.qormodel");
  EXPECT_EQ(model_inspect_error(dir / "link.qormodel"), redirected);
  fs::create_directory(dir / "folder.qormodel");
  EXPECT_EQ(model_inspect_error(dir / "folder.qormodel"), redirected);
  // Nothing ever opens this FIFO for writing, so an open that waited for a writer would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.qormodel").c_str(), 0600), 0);
  EXPECT_EQ(model_inspect_error(dir / "fifo.qormodel"), redirected);

  // A missing file and a missing parent folder both end in ENOENT and share one sentence.
  EXPECT_EQ(model_inspect_error(dir / "absent.qormodel"), "Could not inspect the model package: No such file or directory");
  EXPECT_EQ(model_inspect_error(dir / "absent" / "x.qormodel"),
            "Could not inspect the model package: No such file or directory");
  dir.write("text.qormodel", "not a zip archive");
  EXPECT_TRUE(model_inspect_error(dir / "text.qormodel").starts_with("invalid ZIP64 bundle: "));
}

TEST(ModelInspect, AnArchiveWithMoreEntriesThanAManifestCanDeclareIsRefusedFromItsEndRecords) {
  TempDir dir;
  // One entry over the limit, 42803 against 42802. The names are all different and there is no
  // manifest, yet the count is what gets reported, so it is checked before the entries are looked
  // at.
  std::vector<ForgeEntry> entries(kMaxModelPackageEntries + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = "payload/" + std::to_string(i);
  EXPECT_EQ(model_inspect_error(model_package_at(dir, entries)),
            "invalid ZIP64 bundle: zip archive holds 42803 entries, more than the limit of 42802");
}

TEST(ModelInspect, AnUndeclaredEntryIsNotFoundForAVerifiedRead) {
  TempDir dir;
  ModelPackageFixture fixture;
  const fs::path path = model_package_at(dir, fixture.entries());
  qor::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The zip reader borrows the descriptor, so it has to be opened before fd is moved into the
  // archive below.
  auto zip = qor::platform::ZipArchive::open(fd.get(), kMaxModelPackageEntries);
  ASSERT_TRUE(zip);
  ModelArchive archive(std::move(fd), std::move(zip).value());
  DeclaredFiles declared;
  // The map keeps pointers into fixture.manifest.files, so that vector must not grow or be cleared
  // while declared is in use.
  for (const auto& f : fixture.manifest.files) declared.emplace(f.path, &f);

  // The entry is in the archive, but the manifest does not list itself, so a verified read has no
  // digest for it and refuses.
  EXPECT_EQ(read_verified_model_entry(archive, declared, "qormodel/manifest.json", 4096).error().message,
            "bundle manifest is missing qormodel/manifest.json");
  // The file has 3000 bytes, one more than this read allows.
  EXPECT_EQ(read_verified_model_entry(archive, declared, "payload/model/unet.bin", 2999).error().message,
            "payload/model/unet.bin exceeds its allowed size");
  EXPECT_EQ(*read_verified_model_entry(archive, declared, "licenses/LICENSE.txt", 4096), "Licence terms\n");
  // This read takes no declared files, so a missing name is reported as absent from the bundle and
  // not from the manifest.
  EXPECT_EQ(read_model_archive_entry(archive, "payload/absent", 10).error().message, "bundle is missing payload/absent");
}

// copy_model_entry_hashed over a file of the given size, reporting into calls.
struct HashRun {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // Accepts every report unless a test replaces it; an error returned here is meant to stop the
  // copy.
  std::function<qor::Status(std::uint64_t, std::uint64_t)> answer = [](auto, auto) -> qor::Status { return {}; };

  // Opens the file anew on each call, so hashing starts at its first byte, while the counter and
  // the reports carry on from earlier calls. A report is stored before it is answered, so a
  // refused one is counted too.
  qor::Result<qor::FileDigest> run(const fs::path& path, std::uint64_t& counter, std::uint64_t total) {
    qor::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return copy_model_entry_hashed(fd.get(), counter, total, [&](std::uint64_t done, std::uint64_t all) {
      reports.emplace_back(done, all);
      return answer(done, all);
    });
  }
};

TEST(ModelInspect, HashingAnEntryReportsAfterEveryReadIntoTheSharedCounter) {
  TempDir dir;
  // Three bytes more than a chunk, which takes two reads: a full chunk and then the remaining 3
  // bytes.
  const std::string big(kModelHashChunk + 3, 'b');
  const fs::path empty = dir.write("empty", "");
  const fs::path file = dir.write("big", big);

  HashRun run;
  // Starts at 10, as if other entries had been hashed before, to show that the copy adds to the
  // counter and does not reset it.
  std::uint64_t counter = 10;
  auto none = run.run(empty, counter, 100);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->hex(), qor::digest_to_hex(qor::sha256_bytes(std::string())));
  EXPECT_EQ(none->byte_count, 0u);
  // An empty file gives the digest of no bytes and no report at all.
  EXPECT_TRUE(run.reports.empty());

  auto hashed = run.run(file, counter, 100);
  ASSERT_TRUE(hashed) << hashed.error().message;
  EXPECT_EQ(hashed->hex(), qor::digest_to_hex(qor::sha256_bytes(big)));
  EXPECT_EQ(hashed->byte_count, big.size());
  EXPECT_EQ(counter, 10 + big.size());
  ASSERT_EQ(run.reports.size(), 2u);
  // The first value is the running sum, 10 plus the bytes read so far; the total of 100 is passed
  // on as given and not compared with it.
  EXPECT_EQ(run.reports[0], std::make_pair(std::uint64_t{10 + kModelHashChunk}, std::uint64_t{100}));
  EXPECT_EQ(run.reports[1], std::make_pair(std::uint64_t{10 + big.size()}, std::uint64_t{100}));

  HashRun refusing;
  refusing.answer = [](auto, auto) -> qor::Status { return qor::fail("Model installation was cancelled."); };
  std::uint64_t again = 0;
  EXPECT_EQ(refusing.run(file, again, 1).error().message, "Model installation was cancelled.");
  // The refusal takes effect at once: the second read would have made a second report.
  EXPECT_EQ(refusing.reports.size(), 1u);

  // Leaves room for one more byte, so the first chunk would wrap the counter round. That has to be
  // an error and not a small number.
  std::uint64_t full = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(HashRun{}.run(file, full, 1).error().message, "progress byte count overflow");

  std::uint64_t quiet = 0;
  qor::platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(copy_model_entry_hashed(fd.get(), quiet, 0, no_progress()));
}

}  // namespace
