// The secret protector: blobs that give their secret back only for the purpose (and user) they
// were made for, a key-encryption key that is owner-only and kept in a folder of its own, and the
// systemd-creds protector of a root service (only as root with the tool present, with a host key
// of the test's own so the machine's is never made or used).
#include "platform/secrets/secret_protector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

const Bytes kSecret(32, 0x5a);

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool holds(const Bytes& blob, const Bytes& part) {
  return std::search(blob.begin(), blob.end(), part.begin(), part.end()) != blob.end();
}

TEST(SecretProtector, AKeyFileBlobOpensOnlyForItsPurposeAndUnchanged) {
  test::TempDir tmp;
  KeyFileProtector protector(tmp / "protector");
  auto blob = protector.protect("qor-test-secret", kSecret);
  ASSERT_TRUE(blob) << blob.error().message;
  EXPECT_FALSE(holds(*blob, kSecret));
  auto again = protector.protect("qor-test-secret", kSecret);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);  // a fresh nonce each time

  auto opened = protector.unprotect("qor-test-secret", *blob);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, kSecret);

  auto other = protector.unprotect("qor-other-secret", *blob);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "the protected secret does not open for this purpose and user");
  for (std::size_t at : {std::size_t{6}, blob->size() / 2, blob->size() - 1}) {
    Bytes changed = *blob;
    changed[at] ^= 1;
    EXPECT_FALSE(protector.unprotect("qor-test-secret", changed)) << at;
  }
  EXPECT_EQ(protector.unprotect("qor-test-secret", Bytes(blob->begin(), blob->begin() + 20)).error().message,
            "the protected secret is truncated");
  EXPECT_EQ(protector.unprotect("qor-test-secret", as_bytes("not a blob")).error().message,
            "the protected secret is not in a known form");
  Bytes foreign = *blob;
  foreign[4] = 'S';
  EXPECT_EQ(protector.unprotect("qor-test-secret", foreign).error().message,
            "the protected secret was made by another protector");
  for (const char* purpose : {"", "a/b", "with space"}) {
    EXPECT_EQ(protector.protect(purpose, kSecret).error().message, "the secret's purpose is invalid") << purpose;
  }
}

TEST(SecretProtector, TheKeyIsOwnerOnlyInAFolderOfItsOwnAndAnExposedKeyIsReplaced) {
  test::TempDir tmp;
  const fs::path folder = tmp / "deeper" / "protector";
  KeyFileProtector protector(folder);
  auto blob = protector.protect("qor-test-secret", kSecret);
  ASSERT_TRUE(blob) << blob.error().message;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / kProtectorKeyFile), 0600u);
  EXPECT_EQ(fs::file_size(folder / kProtectorKeyFile), 32u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A key others may read no longer protects anything: it is not used, and the next blob is made
  // under a new one.
  fs::permissions(folder / kProtectorKeyFile, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(protector.unprotect("qor-test-secret", *blob).error().message, "the secret protector's key is unusable");
  auto fresh = protector.protect("qor-test-secret", kSecret);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(mode_of(folder / kProtectorKeyFile), 0600u);
  EXPECT_TRUE(protector.unprotect("qor-test-secret", *fresh));
  EXPECT_FALSE(protector.unprotect("qor-test-secret", *blob));

  // A missing key opens nothing and is made again by the next protect.
  fs::remove(folder / kProtectorKeyFile);
  EXPECT_EQ(protector.unprotect("qor-test-secret", *fresh).error().message, "the secret protector's key is missing");

  // A key folder others may write into is refused outright.
  fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(protector.protect("qor-test-secret", kSecret).error().message,
            "Could not open the secret protector's key folder: the folder is writable by group or others");
  fs::permissions(folder, fs::perms::others_write, fs::perm_options::remove);
  fs::remove_all(folder);
  fs::create_directory_symlink(tmp / "deeper", folder);
  EXPECT_EQ(protector.protect("qor-test-secret", kSecret).error().message,
            "Could not open the secret protector's key folder: redirected or unsafe");
}

TEST(SecretProtector, SystemdCredsProtectsForARootServiceWhenTheToolIsThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: systemd-creds keeps its host key for root alone";
  CredsTool tool;
  if (::access(tool.program.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << tool.program;
  test::TempDir tmp;
  tool.environment.set("SYSTEMD_CREDENTIAL_SECRET", (tmp / "credential.secret").native());
  SystemdCredsProtector protector(tool);
  auto blob = protector.protect("qor-test-secret", kSecret);
  ASSERT_TRUE(blob) << blob.error().message;
  EXPECT_FALSE(holds(*blob, kSecret));
  auto opened = protector.unprotect("qor-test-secret", *blob);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, kSecret);

  auto other = protector.unprotect("qor-other-secret", *blob);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message.starts_with("systemd-creds decrypt failed: ")) << other.error().message;
  KeyFileProtector files(tmp / "protector");
  auto sealed = files.protect("qor-test-secret", kSecret);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(protector.unprotect("qor-test-secret", *sealed).error().message,
            "the protected secret was made by another protector");
  EXPECT_EQ(files.unprotect("qor-test-secret", *blob).error().message,
            "the protected secret was made by another protector");
}

TEST(SecretProtector, AConsoleRunKeepsItsKeyInAFile) {
  test::TempDir tmp;
  auto chosen = choose_secret_protector(tmp / "protector", false);
  EXPECT_NE(dynamic_cast<KeyFileProtector*>(chosen.get()), nullptr);
  if (::geteuid() == 0 && ::access("/usr/bin/systemd-creds", X_OK) == 0) {
    EXPECT_NE(dynamic_cast<SystemdCredsProtector*>(choose_secret_protector(tmp / "protector", true).get()), nullptr);
  }
}

}  // namespace
}  // namespace qor::platform
