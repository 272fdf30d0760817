/*
 * Forges runtime packages as ZIP files, damages them in one chosen way and compares the text of
 * the refusal. Most tests start from a correctly signed package, edit its entry list, write it to
 * a temporary folder and inspect it against the pinned publisher key. Others call the entry check
 * directly or pass an already opened file. Because whole messages are compared, the tests also fix
 * which of several faults is reported first. Further cases hold size and count limits at their
 * exact edges and bound the memory spent on a huge directory.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/sha256.hpp"
#include "formats/package_fixture.hpp"
#include "formats/runtime/package_archive.hpp"
#include "formats/runtime/package_extract.hpp"
#include "support/error_text.hpp"
#include "support/forked_child.hpp"

namespace {

using namespace qor::formats;
using qor::test::ForgeEntry;
using qor::test::forge_zip;
using qor::test::PackageFixture;

// Reduces an inspection to a string that can be compared: "ok" for an accepted package, otherwise
// the error message.
std::string inspect_error(const std::filesystem::path& path, const std::vector<TrustedPublisher>& trusted,
                          BundleInputLimits limits = {}) {
  return qor::test::text_of(inspect_runtime_package(path, trusted, limits));
}

// Entry positions matter to the tests that edit them: 0 is the manifest, 1 the signature, 2 the
// publisher key, and the payload follows in manifest order. For the small package that makes 3
// payload/lib/data.bin, 4 payload/LICENSE.txt and 5 payload/python/python.exe.
class PackageArchive : public ::testing::Test {
 protected:
  qor::test::TempDir dir;
  PackageFixture pkg = qor::test::small_package();

  std::filesystem::path write(const std::vector<ForgeEntry>& entries, const char* name = "p.qorruntime") {
    return dir.write(name, forge_zip(entries));
  }
  // The package with one change to its entries.
  std::string error_with(const std::function<void(std::vector<ForgeEntry>&)>& change) {
    // The change works on a fresh list, so the fixture's package stays intact and one case cannot
    // affect the next.
    auto entries = pkg.entries();
    change(entries);
    return inspect_error(write(entries), pkg.trusted());
  }
};

TEST_F(PackageArchive, InspectsStoredAndDeflatedPackages) {
  // In the ZIP format method 0 is stored and 8 is deflated. The control files stay stored in both
  // rounds, since the fixture applies the method to payload entries alone.
  for (std::uint16_t method : {0, 8}) {
    auto path = write(pkg.entries(method));
    auto r = inspect_runtime_package(path, pkg.trusted());
    ASSERT_TRUE(r) << r.error().message;
    // The manifest's identity is the digest of its exact signed bytes, not of a manifest encoded
    // again from the parsed fields.
    EXPECT_EQ(r->manifest_sha256, qor::digest_to_hex(qor::sha256_bytes(pkg.signed_manifest.manifest_bytes)));
    EXPECT_EQ(r->publisher_key_id, pkg.signed_manifest.manifest.publisher_key_id);
    EXPECT_EQ(r->manifest.files.size(), 3u);
  }
}

TEST_F(PackageArchive, RefusesEntriesAndInventoriesUnlikeTheManifest) {
  const std::string f0 = pkg.signed_manifest.manifest.files[0].path;  // payload/lib/data.bin
  const std::string f1 = pkg.signed_manifest.manifest.files[1].path;  // payload/LICENSE.txt
  // A second package signed with another test key. Its control files stand in for those of an
  // unknown publisher below.
  auto other = qor::test::make_package({{"payload/LICENSE.txt", "x"}, {"payload/python/python.exe", "y"}}, 9);
  // Each case edits a fresh copy of the entries. Where two things are wrong the message shows
  // which comes first: with signature and key both erased, the signature is named. The size cases
  // sit one byte past their limits, 4194305 against 4194304 and 257 against 256.
  const struct {
    const char* name;
    std::function<void(std::vector<ForgeEntry>&)> change;
    std::string message;
  } cases[] = {
      {"directory entry", [](auto& e) { e.push_back({.name = "payload/dir/", .data = ""}); },
       "archive entry is not a regular file: payload/dir/"},
      {"symlink entry", [](auto& e) { e[3].mode(0120777); },
       "archive entry is not a regular file: " + f0},
      {"fifo entry", [](auto& e) { e[3].mode(0010644); }, "archive entry has a special file type: " + f0},
      {"unsafe name", [](auto& e) { e.push_back({.name = "payload/../x", .data = ""}); }, "unsafe runtime path payload/../x"},
      {"outside payload", [](auto& e) { e.push_back({.name = "other/x", .data = ""}); }, "runtime file is outside payload/: other/x"},
      {"case duplicate", [](auto& e) { e.push_back({.name = "payload/LICENSE.TXT", .data = "x"}); },
       "duplicate case-insensitive archive path: payload/LICENSE.TXT"},
      {"missing sig and key", [](auto& e) { e.erase(e.begin() + 1, e.begin() + 3); },
       "missing required control file: qorruntime/manifest.sig"},
      {"stored manifest too large", [](auto& e) { e[0].data = std::string(4194305, ' '); },
       "manifest control file exceeds 4194304 bytes"},
      {"signature too large", [](auto& e) { e[1].data = std::string(257, 'a'); },
       "signature control file exceeds 256 bytes"},
      {"manifest inflates past its small declared size",
       [](auto& e) {
         // The entry declares ten bytes fewer than its deflated data yields. Its declared size is
         // within the control file limit, so the fault shows up only while inflating and is
         // reported as a read failure.
         e[0].method = 8;
         e[0].size = e[0].data.size() - 10;
       },
       "bundle I/O failed: "},
      {"extra payload", [](auto& e) { e.push_back({.name = "payload/extra", .data = "x"}); },
       "payload inventory mismatch: 0 missing, 1 extra"},
      {"missing payload", [](auto& e) { e.pop_back(); }, "payload inventory mismatch: 1 missing, 0 extra"},
      {"renamed by case", [](auto& e) { e[3].name = "payload/LIB/data.bin"; },
       "payload inventory mismatch: 1 missing, 1 extra"},
      {"baseline-named entry is ignored", [](auto& e) { e.push_back({.name = "qorbaseline/index.json", .data = "?"}); },
       "ok"},
      {"changed bytes", [](auto& e) { e[3].data[0] ^= 1; }, "payload hash mismatch for " + f0},
      {"declared size differs", [](auto& e) { e[4].data += "!"; }, "payload size mismatch for " + f1},
      {"inflates past its signed size",
       [](auto& e) {
         // The declared size equals the signed 13 bytes of the licence, so comparing the entry's
         // size with the manifest finds nothing. The data inflates to 40 bytes, and the mismatch
         // has to be found from the bytes that come out.
         e[4].method = 8;
         e[4].size = e[4].data.size();
         e[4].data += "more bytes than were signed";
       },
       "payload size mismatch for " + f1},
      {"bad crc", [](auto& e) { e[3].crc = 1; }, "bundle I/O failed: "},
      {"bzip2", [](auto& e) { e[3].method = 12; }, "invalid ZIP container: "},
      {"encrypted", [](auto& e) { e[3].flags = qor::test::kForgeEncrypted; }, "invalid ZIP container: "},
      {"unpinned key",
       [&](auto& e) {
         // All three control files are replaced together so that they still belong to one another.
         // The refusal then rests on the key not being pinned, not on a signature that fails.
         e[0].data = other.signed_manifest.manifest_bytes;
         e[1].data = other.signed_manifest.signature_file;
         e[2].data = other.signed_manifest.key_file;
       },
       "publisher key is not pinned by the app"},
      {"flipped signature bit",
       [&](auto& e) {
         // The signature is decoded, changed by one bit and armored again. Editing the armored
         // text directly could fail while parsing and would not reach the verification.
         auto raw = *parse_armored_control(e[1].data, kSignatureLabel, 64);
         raw[0] ^= 1;
         e[1].data = armor_control(kSignatureLabel, raw);
       },
       "manifest signature verification failed"},
      {"invalid key point",
       [](auto& e) {
         // The key keeps its correct length of 32 bytes and its armor, so the refusal concerns the
         // key's value and not its form.
         qor::Bytes raw(32, 0);
         raw[0] = 2;
         e[2].data = armor_control(kPublicKeyLabel, raw);
       },
       "invalid Ed25519 public key"},
  };
  for (const auto& c : cases) {
    std::string got = error_with(c.change);
    // I/O and container faults carry the zip reader's own text after their prefix.
    if (c.message.ends_with("failed: ") || c.message.ends_with("container: "))
      EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.message) << c.name;
  }

  // The pinned record keeps its key id but carries the other publisher's key bytes. A matching id
  // is therefore not enough: the bytes must agree with the key in the package too.
  auto pinned_other_bytes = pkg.trusted();
  pinned_other_bytes[0].key_bytes = other.signed_manifest.key.public_key;
  EXPECT_EQ(inspect_error(write(pkg.entries()), pinned_other_bytes), "pinned publisher key bytes do not match package key");
}

// Payload faults on two entries: the earlier entry in manifest order is the one reported, both
// when the package is inspected and when it is extracted, however far reading runs ahead of
// hashing.
TEST_F(PackageArchive, OfTwoFaultyPayloadEntriesTheEarlierIsReported) {
  // The 70000 bytes of payload/b.bin come just before the two bytes of payload/c.bin, so a fault
  // in the small later entry can be noticed while the large earlier one is still being worked on.
  auto five = qor::test::make_package({{"payload/LICENSE.txt", "licence text\n"},
                                       {"payload/python/python.exe", "#!/bin/sh\n"},
                                       {"payload/a.bin", std::string(3000, 'a')},
                                       {"payload/b.bin", std::string(70000, 'b')},
                                       {"payload/c.bin", "cc"}});
  // Each fault and what it reports, the entry's path following.
  const struct {
    const char* name;
    std::function<void(ForgeEntry&)> change;
    std::string message;
  } faults[] = {
      {"changed bytes", [](ForgeEntry& e) { e.data[0] ^= 1; }, "payload hash mismatch for "},
      {"bad crc", [](ForgeEntry& e) { e.crc = 1; }, "bundle I/O failed: entry fails its CRC-32 check: "},
      {"declared size differs", [](ForgeEntry& e) { e.size = e.data.size() + 1; }, "payload size mismatch for "},
      {"stored data ends early",
       [](ForgeEntry& e) {
         // The declared size still agrees with the manifest while the stored data is one byte
         // short, so the shortage appears only on reading.
         e.size = e.data.size();
         e.payload = e.data.substr(0, e.data.size() - 1);
       },
       "truncated payload: "},
      {"stored data runs on", [](ForgeEntry& e) { e.payload = e.data + "!"; }, "payload size mismatch for "},
      {"damaged deflate data",
       [](ForgeEntry& e) {
         // In DEFLATE the low three bits of the first 0xff byte announce a final block of the
         // reserved type 3, so decoding cannot begin.
         e.method = 8;
         e.payload = std::string(16, '\xff');
       },
       "bundle I/O failed: entry has damaged compressed data: "},
  };
  // Manifest order: payload/a.bin, payload/b.bin, payload/c.bin, payload/LICENSE.txt, ...
  ASSERT_EQ(five.signed_manifest.manifest.files[1].path, "payload/b.bin");
  std::filesystem::create_directory(dir / "staging");
  // Runs the same file through inspection and extraction and expects one text from both. An
  // extraction that succeeds yields an empty string and so fails the comparison. The staging
  // folder is shared by the whole loop, so it must be empty again after each failure.
  auto both_report = [&](const std::vector<ForgeEntry>& entries, const std::string& message, const std::string& name) {
    auto path = write(entries);
    EXPECT_EQ(inspect_error(path, five.trusted()), message) << name;
    auto extracted = extract_package_payload(path, five.trusted(), dir / "staging");
    EXPECT_EQ(extracted ? "" : extracted.error().message, message) << name;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "staging")) << name;
  };
  for (const auto& second : faults) {
    // The later fault is first tried alone, which proves that it is detected. In the pairs that
    // follow, its absence from the message then shows the order at work and not a missed fault.
    // Six faults give 6 single and 36 paired packages.
    auto entries = five.entries();
    second.change(entries[5]);  // payload/c.bin
    both_report(entries, second.message + "payload/c.bin", second.name);
    for (const auto& first : faults) {
      auto pair = five.entries();
      first.change(pair[4]);  // payload/b.bin
      second.change(pair[5]);
      both_report(pair, first.message + "payload/b.bin", std::string(first.name) + " + " + second.name);
    }
  }
}

TEST_F(PackageArchive, HoldsEntryLimitsExactlyAtTheirBoundaries) {
  qor::platform::ZipEntry e;
  // One compressed byte raises the allowed expansion by 200: 1048576 + 200 = 1048776, with the
  // limit itself included. With no compressed bytes the bound is the bare 1048576.
  e.compressed_size = 1;
  e.size = 1048776;
  EXPECT_TRUE(check_archive_entry(e, "payload/a"));
  e.size = 1048777;
  EXPECT_EQ(check_archive_entry(e, "payload/a").error().message, "archive entry exceeds compression-ratio limit: payload/a");
  e.compressed_size = 0;
  e.size = 1048576;
  EXPECT_TRUE(check_archive_entry(e, "payload/a"));
  e.size = 1048577;
  EXPECT_EQ(check_archive_entry(e, "payload/a").error().message, "archive entry exceeds compression-ratio limit: payload/a");
  // Wrapping 64-bit arithmetic would turn 1048576 + 200 * UINT64_MAX into 1048376 and refuse the
  // next size on its ratio. With the ratio out of the way, the separate limit of 8589934592
  // expanded bytes decides.
  e.compressed_size = UINT64_MAX;  // the bound saturates instead of wrapping
  e.size = 8589934592ULL;
  EXPECT_TRUE(check_archive_entry(e, "payload/a"));
  e.size = 8589934593ULL;
  EXPECT_EQ(check_archive_entry(e, "payload/a").error().message, "archive entry exceeds expanded-size limit: payload/a");

  // 100,003 entries pass the count; one more does not (nothing is opened before the count).
  std::vector<ForgeEntry> many(100004);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "payload/" + std::to_string(i);
  EXPECT_EQ(inspect_error(write(many), pkg.trusted()), "archive contains too many entries: 100004");
  // With one entry fewer the refusal moves on to the missing manifest, which shows that the count
  // was accepted.
  many.pop_back();
  EXPECT_EQ(inspect_error(write(many), pkg.trusted()), "missing required control file: qorruntime/manifest.json");
}

// Four million entries, every byte of them real: one empty entry's local header and four
// million central records that all point at it, streamed to the file (188 MB). The count is
// refused from the end records; reading the directory first took about 1 GB of memory.
TEST_F(PackageArchive, AFourMillionEntryPackageIsRefusedInLittleMemory) {
#if defined(QOR_TEST_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make a memory bound meaningless";
#endif
  // The count is far above what the 16-bit field of a plain ZIP end record can hold, so the end
  // records are written in their ZIP64 form below.
  constexpr std::uint64_t kCount = 4'000'006;
  constexpr std::uint64_t kBlock = 4096;
  const auto path = dir / "many.qorruntime";
  {
    // The central record points at offset 0, where the single local header is written, so its
    // copies all name a real entry.
    const auto e = qor::test::forge_entry({.name = "e", .data = ""}, 0);
    std::string block;
    for (std::uint64_t i = 0; i < kBlock; ++i) block += e.central;
    // The enclosing scope closes the stream, and so flushes it, before the child process opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << e.local;
    for (std::uint64_t left = kCount; left > 0;) {
      // The last round writes a partial block: 976 full blocks cover 3997696 records and leave
      // 2310.
      const std::uint64_t n = std::min(left, kBlock);
      out.write(block.data(), static_cast<std::streamsize>(n * e.central.size()));
      left -= n;
    }
    // A central record takes 46 fixed bytes and one for the name "e", so 4000006 of them make
    // 188000282 bytes. The directory begins right after the one local header.
    const std::uint64_t size = kCount * e.central.size();
    out << qor::test::forge_end({.entries = kCount, .size = size, .offset = e.local.size(), .zip64 = true},
                                e.local.size() + size);
    ASSERT_TRUE(out.good());
  }
  // The inspection runs in a child process so that its peak memory can be measured apart from the
  // test process.
  auto run = qor::test::run_in_child([&] { return inspect_error(path, pkg.trusted()); });
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(run.output, "archive contains too many entries: 4000006");
  // A negative figure would pass the upper bound below and prove nothing, so it is ruled out
  // first.
  EXPECT_GE(run.peak_rss_kib, 0);
  // The bound of 100 MiB is also below the size of the file, so holding the whole file in memory
  // would fail too.
  EXPECT_LT(run.peak_rss_kib, 100 * 1024);
}

TEST_F(PackageArchive, RefusesAnInputThatIsNotOneRegularFile) {
  auto good = write(pkg.entries());
  // The link leads to a good package, so the refusal concerns the link itself and not what it
  // points to.
  auto link = dir / "link.qorruntime";
  std::filesystem::create_symlink(good, link);
  EXPECT_EQ(inspect_error(link, pkg.trusted()), "bundle input cannot be a symbolic link");
  EXPECT_EQ(inspect_error(dir.path(), pkg.trusted()), "bundle input must be a regular file");
  auto fifo = dir / "fifo";
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang here.
  // The refusal has to come without waiting for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(inspect_error(fifo, pkg.trusted()), "bundle input cannot be a Windows reparse point");
  // Just the start of the text is compared, since rfind with position 0 matches at the beginning
  // or not at all.
  EXPECT_EQ(inspect_error(dir / "absent", pkg.trusted()).rfind("bundle I/O failed: ", 0), 0u);

  auto size = std::filesystem::file_size(good);
  // The container limit is inclusive: a file of exactly that size passes, and lowering the limit
  // by one byte refuses it.
  EXPECT_EQ(inspect_error(good, pkg.trusted(), {.max_container_bytes = size}), "ok");
  EXPECT_EQ(inspect_error(good, pkg.trusted(), {.max_container_bytes = size - 1}),
            "bundle exceeds the " + std::to_string(size - 1) + "-byte container limit");

  auto sparse = dir / "sparse.qorruntime";
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // One byte written at offset 67108864 leaves a hole of 64 MiB before it. The file is no ZIP
    // either, so the expected text also shows that sparseness is checked before the container is
    // parsed.
    ASSERT_EQ(::pwrite(fd, "x", 1, 64 << 20), 1);
    ::close(fd);
  }
  EXPECT_EQ(inspect_error(sparse, pkg.trusted()), "bundle input cannot be a Windows sparse file");

  auto garbage = dir.write("garbage.qorruntime", "not a zip at all");
  EXPECT_EQ(inspect_error(garbage, pkg.trusted()).rfind("invalid ZIP container: ", 0), 0u);
}

// A file the caller opened gets the same refusals, with the texts a named input gets.
TEST_F(PackageArchive, RefusesAnOpenedInputThatIsNotOneRegularFile) {
  auto good = write(pkg.entries());
  auto sparse = dir / "sparse.qorruntime";
  {
    qor::platform::UniqueFd fd(::open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "x", 1, 64 << 20), 1);
  }
  // Opens the file as a caller would and hands the descriptor over to the check. Opening follows a
  // symbolic link, so a descriptor cannot tell that its name was one, and the link refusal of
  // named inputs has no case here.
  auto checked = [](const std::filesystem::path& path, BundleInputLimits limits = {}) {
    qor::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    return qor::test::text_of(check_bundle_input(std::move(fd), kPackageEntryLimit, limits));
  };
  const auto size = std::filesystem::file_size(good);
  EXPECT_EQ(checked(good), "ok");
  EXPECT_EQ(checked(good, {.max_container_bytes = size - 1}),
            "bundle exceeds the " + std::to_string(size - 1) + "-byte container limit");
  EXPECT_EQ(checked(dir.path()), "bundle input must be a regular file");
  EXPECT_EQ(checked(sparse), "bundle input cannot be a Windows sparse file");
  EXPECT_EQ(checked(dir.write("garbage.qorruntime", "not a zip at all")).rfind("invalid ZIP container: ", 0), 0u);
}

}  // namespace
