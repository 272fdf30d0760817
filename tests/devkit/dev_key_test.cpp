// The development publisher key: private from its first byte, reused only while it stays ours and
// private, replaced otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "content/dev_key.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DevKey, IsMadeOwnerOnlyInANewFolderAndReusedOnTheNextRun) {
  TempDir dir;
  const fs::path keys = dir / "devkit/keys";
  auto first = devkit::load_or_create_dev_key(keys);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->replaced_because, "");
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(keys / devkit::kDevKeyFileName), 0600u);

  auto again = devkit::load_or_create_dev_key(keys);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->pair.seed, first->pair.seed);
  EXPECT_EQ(again->pair.public_key, first->pair.public_key);
}

TEST(DevKey, AnExistingFolderOpenToOthersIsMadeOwnerOnly) {
  TempDir dir;
  const fs::path keys = dir / "keys";
  fs::create_directories(keys);
  fs::permissions(keys, fs::perms(0777));
  ASSERT_TRUE(devkit::load_or_create_dev_key(keys));
  EXPECT_EQ(mode_of(keys), 0700u);
}

struct Unusable {
  std::string name;
  std::function<void(const fs::path& key_file, const TempDir& dir)> spoil;
  std::string reason;
};

class DevKeyReplaced : public ::testing::TestWithParam<Unusable> {};

TEST_P(DevKeyReplaced, ByANewPrivateKey) {
  TempDir dir;
  const fs::path keys = dir / "keys";
  auto original = devkit::load_or_create_dev_key(keys);
  ASSERT_TRUE(original) << original.error().message;
  const fs::path key_file = keys / devkit::kDevKeyFileName;
  GetParam().spoil(key_file, dir);

  auto replaced = devkit::load_or_create_dev_key(keys);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_TRUE(replaced->created);
  EXPECT_EQ(replaced->replaced_because, GetParam().reason);
  EXPECT_NE(replaced->pair.public_key, original->pair.public_key);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_file)));
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(fs::hard_link_count(key_file), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    DevKey, DevKeyReplaced,
    ::testing::Values(
        Unusable{"WhenGroupMayReadIt",
                 [](const fs::path& key, const TempDir&) { fs::permissions(key, fs::perms(0640)); },
                 "group or other users have rights to it"},
        Unusable{"WhenItHasASecondName",
                 [](const fs::path& key, const TempDir& dir) { fs::create_hard_link(key, dir / "copy.pem"); },
                 "it has more than one name"},
        Unusable{"WhenItHoldsNoKey",
                 [](const fs::path& key, const TempDir&) {
                   fs::remove(key);
                   std::ofstream(key) << "not a key\n";
                   fs::permissions(key, fs::perms(0600));
                 },
                 "it does not hold a PKCS #8 Ed25519 key"},
        Unusable{"WhenALinkStandsInItsPlace",
                 [](const fs::path& key, const TempDir& dir) {
                   fs::rename(key, dir / "elsewhere.pem");
                   fs::create_symlink(dir / "elsewhere.pem", key);
                 },
                 "it is not a plain file"}),
    [](const ::testing::TestParamInfo<Unusable>& info) { return info.param.name; });

TEST(DevKey, AFolderInPlaceOfTheKeyFileIsAnErrorAndStays) {
  TempDir dir;
  const fs::path keys = dir / "keys";
  fs::create_directories(keys / devkit::kDevKeyFileName / "inside");
  EXPECT_FALSE(devkit::load_or_create_dev_key(keys));
  EXPECT_TRUE(fs::is_directory(keys / devkit::kDevKeyFileName / "inside"));
}

TEST(DevKey, PemTextRoundTripsAndRefusesOtherForms) {
  Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
  const std::string pem = devkit::pkcs8_pem(seed);
  EXPECT_EQ(pem,
            "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIAAHDhUcIyoxOD9GTVRbYmlwd36FjJOaoaivtr3Ey9LZ\n"
            "-----END PRIVATE KEY-----\n");
  auto parsed = devkit::parse_pkcs8_pem(pem);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, seed);
  for (const std::string& other : {pem.substr(0, pem.size() - 1), "\r\n" + pem, std::string(),
                                   devkit::pkcs8_pem(seed).replace(28, 4, "MC8C")}) {
    EXPECT_FALSE(devkit::parse_pkcs8_pem(other)) << other;
  }
}

}  // namespace
}  // namespace qor::test
