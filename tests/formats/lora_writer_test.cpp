/*
 * Packs small LoRA sources into real temporary folders and checks the archive bytes, the returned
 * manifest, the refusals and what is left on disk. Most tests build a LoraSourceFixture, alter one
 * thing in it, then call its pack method and compare the outcome as text. The archive layout is
 * checked by parse_raw, which walks the raw bytes without the library's own reader, so a mistake
 * shared by writer and reader would still show. A parameterized suite runs a table of altered
 * inputs through one test body, and the last test exercises the bounded file read directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "formats/lora/lora_bounded_file.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora/lora_writer.hpp"
#include "formats/lora_package_fixture.hpp"
#include "formats/model/model_archive.hpp"
#include "platform/files/dirs.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::formats;
using qor::test::LoraSourceFixture;
using qor::test::read_file;
using qor::test::text_of;

// Reads size bytes at the offset as a little-endian number, highest byte first: 50 4b 03 04 gives
// 0x04034b50. The size must be at most 4 to fit the result. Reading past the end throws from at(),
// so a truncated archive stops the test instead of yielding a wrong value.
std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// One record of a written archive, read from its raw bytes.
struct RawRecord {
  std::string name;
  // The extra member, like comment below, holds the length of that field, not its content.
  std::uint32_t flags, method, time, date, extra;
  std::uint32_t comment = 0, host = 0, external = 0;  // central records only
};

// The local headers from the start, then the central records, then the end record's comment length.
struct RawArchive {
  std::vector<RawRecord> local, central;
  std::uint32_t comment = 0;
};

// Expects local entries, central records and the end record to follow each other without gaps from
// offset 0. Each loop stops at the first signature that is not its own, so stray bytes between the
// parts make the end record check fail.
RawArchive parse_raw(const std::string& zip) {
  RawArchive out;
  std::size_t at = 0;
  while (le(zip, at, 4) == 0x04034b50) {
    RawRecord r{"", le(zip, at + 6, 2), le(zip, at + 8, 2), le(zip, at + 10, 2), le(zip, at + 12, 2), le(zip, at + 28, 2)};
    const std::uint32_t name_length = le(zip, at + 26, 2);
    r.name = zip.substr(at + 30, name_length);
    // Skips the 30 fixed header bytes, the name, the extra field and the stored data. The data
    // length at offset 18 is only usable when the local header carries it, which is why the
    // writer's flags must show no data descriptor.
    at += 30 + name_length + r.extra + le(zip, at + 18, 4);
    out.local.push_back(r);
  }
  while (le(zip, at, 4) == 0x02014b50) {
    RawRecord r{"", le(zip, at + 8, 2), le(zip, at + 10, 2), le(zip, at + 12, 2), le(zip, at + 14, 2), le(zip, at + 30, 2)};
    const std::uint32_t name_length = le(zip, at + 28, 2);
    r.comment = le(zip, at + 32, 2);
    // The upper byte of the "version made by" field names the host system, which decides how the
    // external attributes are read.
    r.host = le(zip, at + 4, 2) >> 8;
    r.external = le(zip, at + 38, 4);
    r.name = zip.substr(at + 46, name_length);
    at += 46 + name_length + r.extra + r.comment;
    out.central.push_back(r);
  }
  EXPECT_EQ(le(zip, at, 4), 0x06054b50u);
  out.comment = le(zip, at + 20, 2);
  // The end record is 22 bytes long without a comment, so this holds only if nothing follows it.
  EXPECT_EQ(at + 22, zip.size());
  return out;
}

// Both packs use one fixture because each fixture makes a new key, and another key would change
// the signature and publisher entries. Ed25519 signatures are deterministic, so equal input and
// key can give equal bytes.
TEST(LoraPackageWriter, OneSourcePackedTwiceGivesTheSameStoredAndUndatedArchive) {
  LoraSourceFixture f;
  // The fixture does not create the "out" folder, so this pack also has to succeed with a
  // destination whose parent is absent.
  auto first = f.pack(f.dir / "out/first.qorlora");
  ASSERT_TRUE(first) << first.error().message;
  auto second = f.pack(f.dir / "second.qorlora");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*first, *second);
  const std::string bytes = read_file(f.dir / "out/first.qorlora");
  EXPECT_EQ(bytes, read_file(f.dir / "second.qorlora"));
  EXPECT_FALSE(fs::exists(f.dir / "out/first.qorlora.partial"));

  // The licence first, then the factors in byte order of their paths.
  ASSERT_EQ(first->files.size(), 3u);
  EXPECT_EQ(first->files[0].path, "payload/LICENSE.txt");
  EXPECT_EQ(first->files[0].size, qor::test::kLoraLicenseText.size());
  EXPECT_EQ(first->files[1].path, qor::test::kLoraTensorA);
  EXPECT_EQ(first->files[1].sha256, sha256_hex(qor::test::tensor_bytes('a')));
  EXPECT_EQ(first->files[2].path, qor::test::kLoraTensorB);
  EXPECT_EQ(first->installed_bytes, qor::test::kLoraLicenseText.size() + 2048);
  EXPECT_EQ(first->publisher_key_id, f.key_id);
  EXPECT_EQ(first->format, "qorlora");

  const RawArchive raw = parse_raw(bytes);
  const std::vector<std::string> names = {"qorlora/manifest.json", "qorlora/manifest.sig", "qorlora/publisher.pub",
                                          "payload/LICENSE.txt", std::string(qor::test::kLoraTensorA),
                                          std::string(qor::test::kLoraTensorB)};
  ASSERT_EQ(raw.local.size(), names.size());
  ASSERT_EQ(raw.central.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (const RawRecord& r : {raw.local[i], raw.central[i]}) {
      EXPECT_EQ(r.name, names[i]);
      EXPECT_EQ(r.method, 0u) << r.name;
      EXPECT_EQ(r.flags, 0u) << r.name;  // no data descriptor
      EXPECT_EQ(r.time, 0u) << r.name;   // 00:00:00
      // A DOS date keeps the day in the low five bits, the month in the next four and the years
      // since 1980 above them, so 1 << 5 | 1 is month 1, day 1, year 0.
      EXPECT_EQ(r.date, (1u << 5) | 1u) << r.name;  // 1980-01-01
      EXPECT_EQ(r.extra, 0u) << r.name;
    }
    EXPECT_EQ(raw.central[i].comment, 0u);
    EXPECT_EQ(raw.central[i].host, 3u);
    // Host 3 is Unix, where the upper 16 bits hold the file mode: 0100600 is a regular file that
    // its owner alone may read and write.
    EXPECT_EQ(raw.central[i].external, 0100600u << 16);
  }
  EXPECT_EQ(raw.comment, 0u);

  // Reads the package back through the library, with the fixture's key id in the trusted list, and
  // requires the same manifest that pack returned.
  auto inspected = inspect_lora_package(f.dir / "second.qorlora", {f.key_id});
  ASSERT_TRUE(inspected) << inspected.error().message;
  EXPECT_TRUE(inspected->publisher_trusted);
  EXPECT_EQ(inspected->manifest, *first);
}

// A leading dot does not start an extension, so ".ink" keeps its whole name, while the empty
// extension of "ink." is replaced. Destinations "ink", "ink.zip" and "ink.qorlora" share one
// partial name.
TEST(LoraPackageWriter, ThePartialNameReplacesTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"ink.qorlora", "ink.qorlora.partial"}, {"ink", "ink.qorlora.partial"},
      {"ink.zip", "ink.qorlora.partial"},     {"ink.v1.zip", "ink.v1.qorlora.partial"},
      {".ink", ".ink.qorlora.partial"},       {"ink.", "ink.qorlora.partial"},
  };
  for (const auto& [destination, partial] : cases) EXPECT_EQ(lora_partial_name(destination), partial) << destination;
}

TEST(LoraPackageWriter, AnExistingDestinationIsRefusedBeforeThePackDefinitionIsRead) {
  LoraSourceFixture f;
  // With the definition gone, the order of the checks becomes visible: taken names still give the
  // overwrite message, and the free name at the end gives the missing definition.
  fs::remove(f.pack_definition);
  f.dir.write("file.qorlora", "");
  fs::create_directory(f.dir / "folder.qorlora");
  // The link's target does not exist, so a check that follows links would take this name for free.
  fs::create_symlink(f.dir / "nowhere", f.dir / "dangling.qorlora");
  for (const char* name : {"file.qorlora", "folder.qorlora", "dangling.qorlora"}) {
    EXPECT_EQ(text_of(f.pack(f.dir / name)), "refusing to overwrite an existing LoRA package") << name;
  }
  EXPECT_EQ(text_of(f.pack(f.dir / "new.qorlora")),
            "could not inspect LoRA pack definition: No such file or directory");
}

TEST(LoraPackageWriter, ALeftoverPartialFileBlocksTheRunAndStays) {
  LoraSourceFixture f;
  f.dir.write("ink.qorlora.partial", "interrupted");
  EXPECT_EQ(text_of(f.pack(f.dir / "ink.qorlora")),
            "an unfinished LoRA package already exists at the selected destination");
  EXPECT_EQ(read_file(f.dir / "ink.qorlora.partial"), "interrupted");
  EXPECT_FALSE(fs::exists(f.dir / "ink.qorlora"));
  // The destination has no extension here, so the leftover is found only if the partial name is
  // derived before looking for it.
  f.dir.write("plain.qorlora.partial", "");
  EXPECT_EQ(text_of(f.pack(f.dir / "plain")), "an unfinished LoRA package already exists at the selected destination");
}

// The destination was free when the pack started, and a file appeared there before the move.
TEST(LoraPackageWriter, AFileThatAppearsAtTheDestinationStaysAndThePartialGoes) {
  // Calls the zip writer directly, because pack would refuse the existing destination before
  // writing anything. The file list and source map are empty, so the licence is the only payload
  // needed to reach the final move.
  LoraSourceFixture f;
  auto parent = qor::platform::open_dir(f.dir.path());
  ASSERT_TRUE(parent);
  f.dir.write("ink.qorlora", "someone else's");
  std::vector<lora_bundle::FileRecord> files;
  LoraPackageContent content{"{}", {}, {}, &files, "payload/LICENSE.txt", "licence"};
  LoraSourceMap sources;
  auto written = write_lora_package_zip({parent->get(), "ink.qorlora.partial", "ink.qorlora"}, content,
                                        parent->get(), sources);
  EXPECT_EQ(text_of(written), "refusing to overwrite an existing LoRA package");
  EXPECT_EQ(read_file(f.dir / "ink.qorlora"), "someone else's");
  EXPECT_FALSE(fs::exists(f.dir / "ink.qorlora.partial"));
}

// One change to the inputs, and the message packing then gives; no package file stays behind.
struct InputCase {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  std::string name;
  // Runs on a complete fixture, just before packing.
  std::function<void(LoraSourceFixture&)> change;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InputCase; without it a failure would print the raw bytes of the object.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class LoraPackRefusal : public ::testing::TestWithParam<InputCase> {};

TEST_P(LoraPackRefusal, GivesItsMessageAndLeavesNoPackage) {
  LoraSourceFixture f;
  GetParam().change(f);
  EXPECT_EQ(text_of(f.pack(f.dir / "ink.qorlora")), GetParam().expected);
  // Looks at the entry itself, so even a dangling link left under this name would fail the test.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir / "ink.qorlora")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir / "ink.qorlora.partial")));
}

// Each message is compared whole, so a case also shows which check comes first. For the wrong
// size, the factor's shape asks for 2 x 8 x 64 = 1024 bytes and the file holds 5.
const InputCase kInputCases[] = {
    {"SeventeenTriggersBeforeTheSourceIsTouched",
     [](auto& f) {
       auto pack = qor::test::pack_definition_of(qor::test::valid_lora_manifest());
       // The fixture manifest already has one trigger, so the loop brings the list to 18, above
       // the limit of 16.
       for (int i = 0; i < 17; ++i) pack.triggers.push_back("t" + std::to_string(i));
       f.write_pack(pack);
       // If the source were inspected first, its absence would give a different message.
       fs::remove_all(f.source);
     },
     "a LoRA may declare no more than 16 triggers"},
    {"PackDefinitionThatIsNoPackDefinition", [](auto& f) { f.dir.write("pack-definition.json", "[]"); },
     "invalid LoRA pack definition: invalid length 1, expected struct PackDefinition with 16 elements at line 1 column 2"},
    {"SourceThatIsALink",
     [](auto& f) {
       // The link leads to a complete source, so the redirection is the only reason to refuse it.
       fs::rename(f.source, f.dir / "real");
       fs::create_directory_symlink(f.dir / "real", f.source);
     },
     "LoRA source must be a regular, non-redirected directory"},
    {"SourceThatIsAFile",
     [](auto& f) {
       fs::remove_all(f.source);
       f.dir.write("source", "");
     },
     "LoRA source must be a regular, non-redirected directory"},
    {"SourceThatIsAbsent", [](auto& f) { fs::remove_all(f.source); },
     "could not inspect LoRA source: No such file or directory"},
    {"LinkInsideTheSource", [](auto& f) { fs::create_symlink("0.a.fp16", f.source / "factors/link"); },
     "links and reparse points are forbidden in LoRA source data"},
    {"FifoInsideTheSource", [](auto& f) { ::mkfifo((f.source / "factors/fifo").c_str(), 0600); },
     "links and reparse points are forbidden in LoRA source data"},
    {"LicenceBesideTheFactors", [](auto& f) { f.dir.write("source/LICENSE.txt", "terms"); },
     "LoRA source must contain exactly the declared factor payload"},
    {"TensorMissing", [](auto& f) { fs::remove(f.source / "factors/0.b.fp16"); },
     "LoRA source must contain exactly the declared factor payload"},
    {"TensorOfAnotherName",
     [](auto& f) { fs::rename(f.source / "factors/0.b.fp16", f.source / "factors/0.c.fp16"); },
     "LoRA source must contain exactly the declared factor payload"},
    {"NameThatIsNotUtf8", [](auto& f) { f.dir.write("source/factors/\xff.fp16", "x"); },
     "LoRA source entry name is not UTF-8"},
    {"NameThatIsNotPortable", [](auto& f) { f.dir.write("source/factors/a:b.fp16", "x"); },
     "non-portable Windows path segment in \"payload/factors/a:b.fp16\""},
    {"TensorOfTheWrongSize", [](auto& f) { f.dir.write("source/factors/0.a.fp16", "short"); },
     "factor byte count does not match shape: payload/factors/0.a.fp16"},
    {"EmptyLicence", [](auto& f) { f.dir.write("LICENSE.txt", ""); }, "LoRA license must not be empty"},
    {"LicenceOneByteOverFourMiB",
     [](auto& f) { f.dir.write("LICENSE.txt", std::string(kMaxLoraLicenseBytes + 1, 'x')); },
     "LoRA license is missing, redirected, or too large"},
    {"LicenceThatIsALink",
     [](auto& f) {
       fs::rename(f.license, f.dir / "real-licence");
       fs::create_symlink(f.dir / "real-licence", f.license);
     },
     "LoRA license is missing, redirected, or too large"},
    {"KeyFileAbsent", [](auto& f) { fs::remove(f.key); },
     "could not inspect signing key: No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoraPackRefusal, ::testing::ValuesIn(kInputCases),
                         [](const auto& info) { return info.param.name; });

// Pairs with the case one byte over the cap, to show that the bound is inclusive. The licence is
// the first entry of files.
TEST(LoraPackageWriter, ALicenceOfExactlyFourMiBIsPacked) {
  LoraSourceFixture f;
  f.dir.write("LICENSE.txt", std::string(kMaxLoraLicenseBytes, 'x'));
  auto packed = f.pack(f.dir / "ink.qorlora");
  ASSERT_TRUE(packed) << packed.error().message;
  EXPECT_EQ(packed->files[0].size, kMaxLoraLicenseBytes);
}

TEST(LoraBoundedFile, ReadsAWholeFileWithinItsCapAndNothingElse) {
  qor::test::TempDir dir;
  dir.write("exact", "12345");
  dir.write("over", "123456");
  fs::create_symlink(dir / "exact", dir / "link");
  fs::create_directory(dir / "folder");
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang here;
  // the read has to refuse it without waiting.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_bounded_lora_file(dir / "exact", 5, "LoRA thing").value(), "12345");
  for (const char* name : {"over", "link", "folder", "fifo"}) {
    EXPECT_EQ(text_of(read_bounded_lora_file(dir / name, 5, "LoRA thing")),
              "LoRA thing is missing, redirected, or too large") << name;
  }
  EXPECT_EQ(text_of(read_bounded_lora_file(dir / "absent", 5, "LoRA thing")),
            "could not inspect LoRA thing: No such file or directory");
}

}  // namespace
