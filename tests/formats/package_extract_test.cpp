/*
 * Extracts forged packages into a staging folder and checks both the files written and what
 * remains afterwards. A successful extraction returns an object that owns a uniquely named folder
 * below the staging parent, and dropping that object removes the folder. Failures found at
 * different stages, in the signed paths, the payload bytes or the staging parent, are provoked in
 * turn. After a failed extraction the parent must be empty again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/sha256.hpp"
#include "formats/package_fixture.hpp"
#include "formats/runtime/package_extract.hpp"
#include "platform/files/dirs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::formats;
using qor::test::forge_zip;

// The order of a directory listing is unspecified, so the result serves to tell whether a folder
// is empty and, on failure, to show what was left.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The staging path is built from the temporary folder, so that member must be declared first.
// Extraction expects its parent folder to exist, hence its creation before each test.
class PackageExtract : public ::testing::Test {
 protected:
  qor::test::TempDir dir;
  fs::path staging = dir / "staging";
  void SetUp() override { fs::create_directory(staging); }
  fs::path write(const qor::test::PackageFixture& p, std::uint16_t method = 0) {
    return dir.write("p.qorruntime", forge_zip(p.entries(method)));
  }
};

TEST_F(PackageExtract, WritesTheSignedFilesAndRemovesThemWhenDropped) {
  // Folders entered, left and entered again in manifest order.
  auto pkg = qor::test::make_package({{"payload/LICENSE.txt", "licence"},
                                      {"payload/python/python.exe", "#!/bin/sh\n"},
                                      {"payload/lib/deep/empty.txt", ""},
                                      {"payload/a/b/c.txt", "c"},
                                      {"payload/a/b/d.txt", "d"},
                                      {"payload/a/x.txt", "x"},
                                      {"payload/b/y.txt", "y"}});
  auto m = pkg.signed_manifest.manifest;
  // The executable flag is set by suffix so that both file modes occur. The flags are part of the
  // signed manifest, so it has to be signed again, with the key make_package uses by default. The
  // payload bytes and their digests stay as they were.
  for (auto& f : m.files) f.executable = f.path.ends_with(".exe");
  pkg.signed_manifest = qor::test::sign_manifest(m, qor::test::test_key(7));
  auto path = write(pkg, 8);
  // The process mask can be read only by setting it, so the next line puts the old value back at
  // once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  fs::path first;
  {
    auto r = extract_package_payload(path, pkg.trusted(), staging);
    ASSERT_TRUE(r) << r.error().message;
    first = r->staging.path();
    EXPECT_EQ(first.parent_path(), staging);
    std::string name = first.filename().string();
    // The 14 characters are the eight of "extract-" and a suffix of six letters or digits.
    ASSERT_EQ(name.size(), 14u);
    EXPECT_EQ(name.substr(0, 8), "extract-");
    for (char c : name.substr(8)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    EXPECT_EQ(r->payload_file_count, 7u);
    for (const auto& f : pkg.signed_manifest.manifest.files) {
      auto d = qor::sha256_file(first / f.path);
      ASSERT_TRUE(d) << f.path;
      EXPECT_EQ(d->hex(), f.sha256) << f.path;
      // Made with the mode the store seals it with, so that taking it over changes nothing.
      struct stat st {};
      // The system removes the mask's bits when a file is created, so the expected mode leaves
      // them out as well.
      ASSERT_EQ(::stat((first / f.path).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, sealed_file_mode(f.executable) & ~mask) << f.path;
    }
    EXPECT_EQ(fs::file_size(first / "payload/lib/deep/empty.txt"), 0u);

    // Extracted while the first result is still alive, so the two must not share a folder.
    auto second = extract_package_payload(path, pkg.trusted(), staging);
    ASSERT_TRUE(second);
    EXPECT_NE(second->staging.path(), first);
  }
  // Both results went out of scope above. Their folders are gone, while the staging parent itself
  // remains.
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(names_in(staging).empty());
}

TEST_F(PackageExtract, FailuresLeaveNothingBehind) {
  // A file and a folder of one name: the file comes first in manifest order.
  auto colliding = qor::test::make_package({{"payload/LICENSE.txt", "l"},
                                            {"payload/python/python.exe", "p"},
                                            {"payload/a", "file"},
                                            {"payload/a/b", "below the file"}});
  // payload/a is written as a file before payload/a/b needs a folder of that name. The message
  // contains the random folder name, so its beginning and its end are compared separately.
  auto r = extract_package_payload(write(colliding), colliding.trusted(), staging);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("unsafe extraction directory collision: " + staging.string() + "/extract-", 0), 0u)
      << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("/payload/a")) << r.error().message;
  EXPECT_TRUE(names_in(staging).empty());

  auto pkg = qor::test::small_package();
  auto entries = pkg.entries();
  // Flipping one bit keeps the size right, so the fault is found by the hash, after extraction has
  // begun to read the payload.
  entries[3].data[0] ^= 1;
  auto bad = dir.write("bad.qorruntime", forge_zip(entries));
  auto opened = extract_package_payload(bad, pkg.trusted(), staging);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message.rfind("payload hash mismatch for ", 0), 0u);
  EXPECT_TRUE(names_in(staging).empty());

  // The link leads to a usable folder and is refused all the same. The next case names the package
  // file itself as the parent.
  fs::create_directory_symlink(staging, dir / "link");
  EXPECT_EQ(extract_package_payload(write(pkg), pkg.trusted(), dir / "link").error().message,
            "extraction staging parent must be a regular directory");
  EXPECT_EQ(extract_package_payload(write(pkg), pkg.trusted(), dir / "p.qorruntime").error().message,
            "extraction staging parent must be a regular directory");
  // A parent that does not exist is reported by its error kind, io, and not with the text for a
  // parent of the wrong type.
  EXPECT_EQ(extract_package_payload(write(pkg), pkg.trusted(), dir / "absent").error().kind<BundleErrorKind>(), BundleErrorKind::io);
}

}  // namespace
