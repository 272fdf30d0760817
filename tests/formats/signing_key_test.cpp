/*
 * Checks how a local signing key file is created and loaded: the file holds a label line and a
 * line of base64, and the key is known by the SHA-256 of its public half. Each file test works in
 * its own temporary directory. The loader's cases run from a table of file texts, with text_of()
 * reducing a result to ok or its error message. The last test covers the parser for key ids, which
 * touches no file.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "formats/keys/signing_key.hpp"
#include "formats/model/model_archive.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace qor::formats {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::text_of;

// Permission bits of the path itself: lstat does not follow a link, and the mask drops the file
// type bits. A path that cannot be inspected gives 0, which no expected mode here equals.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Builds the file layout by hand so that a case can vary the line ending, the length of the secret
// or what follows the second line.
std::string key_text(std::string_view line_end, const Bytes& secret, std::string_view extra = "") {
  return std::string(kSigningKeyLabel) + std::string(line_end) + base64_encode(secret) + std::string(line_end) +
         std::string(extra);
}

// The missing parent folders must be created too. The size is 27 bytes of label, a line feed, 44
// base64 characters for 32 bytes and a final line feed: 27 + 1 + 44 + 1 = 73.
TEST(SigningKey, ANewKeyIsOwnerOnlyOf73BytesAndLoadsBackUnderItsKeyId) {
  TempDir dir;
  const fs::path path = dir / "state/nested/local-lora-publisher.key";
  auto id = create_local_signing_key(path);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(fs::file_size(path), 73U);
  EXPECT_EQ(kSigningKeyLabel.size(), 27U);

  auto loaded = load_local_signing_key(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(formats::sha256_hex(ByteView(loaded->public_key)), *id);
  // Signing with the loaded seed and verifying with the loaded public key shows that the two
  // halves belong together.
  auto signature = ed25519_sign(loaded->seed, as_bytes("package"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ed25519_verify(loaded->public_key, as_bytes("package"), *signature));
}

TEST(SigningKey, CreationNeverReplacesWhatIsAtThePathNotEvenALink) {
  TempDir dir;
  const fs::path path = dir.write("existing.key", "keep me");
  EXPECT_EQ(text_of(create_local_signing_key(path)), "refusing to overwrite signing key " + path.string());
  EXPECT_EQ(read_file(path), "keep me");

  // The link points at nothing, so a check that followed it would see a free path and create the
  // target. The target must still be absent afterwards.
  const fs::path link = dir / "link.key";
  fs::create_symlink(dir / "target.key", link);
  EXPECT_EQ(text_of(create_local_signing_key(link)), "refusing to overwrite signing key " + link.string());
  EXPECT_FALSE(fs::exists(dir / "target.key"));
}

// Loading also changes the file: a mode widened to 0644 is back at 0600 once the key has been
// read.
TEST(SigningKey, LoadingReappliesTheOwnerOnlyMode) {
  TempDir dir;
  const fs::path path = dir / "k.key";
  ASSERT_TRUE(create_local_signing_key(path));
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(load_local_signing_key(path));
  EXPECT_EQ(mode_of(path), 0600U);
}

struct LoadCase {
  std::string name;
  std::string text;
  std::string expected;  // "ok" or the error
};

class SigningKeyLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(SigningKeyLoad, ReadsTheTextAsGiven) {
  TempDir dir;
  const fs::path path = dir.write("k.key", GetParam().text);
  EXPECT_EQ(text_of(load_local_signing_key(path)), GetParam().expected);
}

// 32 bytes is the one length the loader takes; the cases below try one fewer and one more.
const Bytes kSecret(32, 7);

// The extra text in TooLarge brings the 73-byte file to 4097 bytes. NotUtf8 puts its bad byte on
// the third line, whose content is otherwise ignored, so the encoding rule covers the whole file.
// The names become test names, which must be plain letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, SigningKeyLoad,
    testing::Values(LoadCase{"CarriageReturnLineFeeds", key_text("\r\n", kSecret), "ok"},
                    LoadCase{"AThirdLineIsIgnored", key_text("\n", kSecret, "anything\n"), "ok"},
                    LoadCase{"NoFinalLineFeed", std::string(kSigningKeyLabel) + "\n" + base64_encode(kSecret), "ok"},
                    LoadCase{"Empty", "", "unsupported signing-key format"},
                    LoadCase{"AnotherLabel", key_text("\n", kSecret).replace(0, 3, "XYZ"), "unsupported signing-key format"},
                    LoadCase{"LabelOnly", std::string(kSigningKeyLabel) + "\n", "signing key has no payload"},
                    LoadCase{"NotBase64", std::string(kSigningKeyLabel) + "\n@@@@\n", "signing key payload is not valid base64"},
                    LoadCase{"ThirtyOneBytes", key_text("\n", Bytes(31, 7)), "signing key must contain exactly 32 bytes"},
                    LoadCase{"ThirtyThreeBytes", key_text("\n", Bytes(33, 7)), "signing key must contain exactly 32 bytes"},
                    LoadCase{"TooLarge", key_text("\n", kSecret, std::string(4097 - 73, 'x')),
                             "signing key is missing, redirected, or too large"},
                    LoadCase{"NotUtf8", key_text("\n", kSecret, "\xff\n"), "stream did not contain valid UTF-8"}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// The link leads to a good key, so it is refused for being a link and not for its content. A
// missing file is reported apart, with the system's own error text.
TEST(SigningKey, AMissingFileALinkOrAFolderIsRefused) {
  TempDir dir;
  EXPECT_EQ(text_of(load_local_signing_key(dir / "absent.key")),
            "could not inspect signing key: No such file or directory");
  const fs::path real = dir / "real.key";
  ASSERT_TRUE(create_local_signing_key(real));
  fs::create_symlink(real, dir / "link.key");
  EXPECT_EQ(text_of(load_local_signing_key(dir / "link.key")), "signing key is missing, redirected, or too large");
  fs::create_directory(dir / "folder.key");
  EXPECT_EQ(text_of(load_local_signing_key(dir / "folder.key")), "signing key is missing, redirected, or too large");
}

TEST(SigningKey, AKeyIdIsSixtyFourHexDigitsOfEitherCaseGivenBackInLowerCase) {
  const std::string upper(64, 'A');
  EXPECT_EQ(parse_hex_key(upper).value_or(""), std::string(64, 'a'));
  EXPECT_EQ(parse_hex_key("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789").value_or(""),
            "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789");
  // One digit short, one too long, the right length with a letter outside a to f, and empty.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    EXPECT_EQ(text_of(parse_hex_key(bad)), "expected a 64-character hexadecimal key") << bad;
  }
}

}  // namespace
}  // namespace qor::formats
