/*
 * Checks how the install receipt of a model folder is staged, read back and verified, and which
 * sentence a damaged one gets. The fixture signs a package with a fresh key and makes the folder.
 * Tests then create .qormodel-install.json through stage_model_install, through write_receipt
 * after a change, or as raw text, and verify_error reads it back as one string. The file name is
 * fixed, so a write replaces the receipt of the step before, while a link or folder put at that
 * path has to be removed first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "formats/model/model_manifest.hpp"
#include "formats/model/model_receipt.hpp"
#include "formats/model/model_receipt_file.hpp"
#include "formats/model_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::formats::model_bundle;
using qor::test::read_file;
using qor::test::TempDir;

// Expected for a bare manifest, and also for an empty or cut-off file, which cannot be read as a
// signed receipt either.
constexpr const char* kLegacy =
    "This package has a legacy unsigned receipt. Reinstall it from its original .qormodel file to restore Verify "
    "and Repair.";

class ModelReceipt : public testing::Test {
 protected:
  void SetUp() override {
    key_ = qor::ed25519_generate().value();
    package_ = qor::test::signed_model_package(key_);
    // Makes sure the package passes the manifest rules under its own key, so that a later refusal
    // comes from what the test changed. If this fails, the test body does not run.
    ASSERT_TRUE(check_model_manifest(package_.manifest, key_.public_key));
    fs::create_directory(folder());
  }

  fs::path folder() const { return dir_ / "qor-sketch-npu"; }
  // The tests also spell this path out relative to dir_ when they call dir_.write, so both forms
  // must stay the same.
  fs::path receipt_path() const { return folder() / ".qormodel-install.json"; }

  // A receipt for the package, changed by the caller, written as the folder's receipt.
  template <class Change>
  void write_receipt(Change change) {
    // The change is made after signing and nothing is signed again. In the receipt the key, the
    // signature and the signed manifest are base64 text, so a case can damage either the encoding
    // or the bytes inside it.
    InstallReceipt receipt = make_install_receipt(package_);
    change(receipt);
    dir_.write("qor-sketch-npu/.qormodel-install.json", encode_model_install_receipt(receipt));
  }

  std::string verify_error() const {
    auto verified = verify_model_install_receipt(folder());
    return verified ? "verified" : qor::test::text_of(verified);
  }

  TempDir dir_;
  qor::Ed25519KeyPair key_;
  // A test that edits the manifest must also renew manifest_bytes and then the signature, in that
  // order, because neither follows by itself.
  SignedModelManifest package_;
};

TEST_F(ModelReceipt, AStagedReceiptVerifiesAndGivesBackWhatWasSigned) {
  ASSERT_TRUE(stage_model_install(folder(), package_));
  // The receipt is written under this name first; after success only the final name may remain.
  EXPECT_FALSE(fs::exists(folder() / ".qormodel-install.json.partial"));
  const std::string text = read_file(receipt_path());
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2,\n  \"manifest\": {\n    \"format\": \"qormodel\",\n"));
  // The file ends at the closing brace, with no line break after it.
  EXPECT_TRUE(text.ends_with("\"\n}"));

  // Verification gives back the whole signed package, while read_model_receipt_manifest below
  // returns only the manifest.
  auto verified = verify_model_install_receipt(folder());
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(*verified, package_);
  auto manifest = read_model_receipt_manifest(folder());
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(*manifest, package_.manifest);
}

TEST_F(ModelReceipt, StagingRefusesAMissingFolderAndAnyExistingReceipt) {
  EXPECT_EQ(stage_model_install(dir_ / "absent", package_).error().message, "model staging directory is missing");
  dir_.write("file", "x");
  EXPECT_EQ(stage_model_install(dir_ / "file", package_).error().message, "model staging directory is missing");

  // The link's target does not exist, so an existence check that follows links would find nothing
  // here. Staging must still see the link and refuse.
  ASSERT_EQ(::symlink("absent-target", receipt_path().c_str()), 0);
  EXPECT_EQ(stage_model_install(folder(), package_).error().message,
            "model staging already contains an install receipt");
  fs::remove(receipt_path());

  // A leftover partial is never written through.
  dir_.write("qor-sketch-npu/.qormodel-install.json.partial", "old");
  // This is the system's text for EEXIST: the partial file is created only if the name is free, so
  // old content is neither reused nor overwritten.
  EXPECT_EQ(stage_model_install(folder(), package_).error().message, "File exists");
  EXPECT_EQ(read_file(folder() / ".qormodel-install.json.partial"), "old");
  EXPECT_FALSE(fs::exists(receipt_path()));
}

TEST_F(ModelReceipt, TamperedReceiptsAreRefusedWithTheirSentence) {
  struct Case {
    const char* name;
    std::function<void(InstallReceipt&)> change;
    std::string message;
  };
  // The cases separate three layers. A dropped padding sign, a blank or a line break spoils the
  // base64 itself. Well-encoded values of 33 or 63 bytes fail on length. The swapped files still
  // form a readable manifest, but one that no longer equals the signed bytes. The signature case
  // writes 'A', or 'B' where an 'A' stood, so the character is sure to change.
  const Case cases[] = {
      {"one signature character",
       [](InstallReceipt& r) { r.signature[10] = r.signature[10] == 'A' ? 'B' : 'A'; },
       "The installed package receipt signature is invalid."},
      {"files reordered", [](InstallReceipt& r) { std::swap(r.manifest.files[0], r.manifest.files[1]); },
       "The installed package receipt manifest was altered."},
      {"long key and short signature",
       [](InstallReceipt& r) {
         // Both lengths are wrong, and the sentence about the key shows that the key is measured
         // first.
         r.public_key = qor::base64_encode(qor::Bytes(33, 1));
         r.signature = qor::base64_encode(qor::Bytes(63, 1));
       },
       "The installed package public key must be exactly 32 bytes."},
      {"short signature", [](InstallReceipt& r) { r.signature = qor::base64_encode(qor::Bytes(63, 1)); },
       "The installed package signature must be exactly 64 bytes."},
      {"schema 1", [](InstallReceipt& r) { r.schema_version = 1; },
       "The installed package receipt has an unsupported format."},
      {"signed manifest with a line break", [](InstallReceipt& r) { r.signed_manifest.insert(4, "\n"); },
       "The installed package receipt contains an invalid signed manifest."},
      {"signature without padding", [](InstallReceipt& r) { r.signature.pop_back(); },
       "The installed package receipt contains an invalid signature."},
      {"key with a blank", [](InstallReceipt& r) { r.public_key += " "; },
       "The installed package receipt contains an invalid public key."},
      {"key not a curve point",
       [](InstallReceipt& r) {
         // The last byte is the highest one in little-endian order, and 0x7f keeps its top bit,
         // the sign of x, clear.
         qor::Bytes y(32, 0xff);
         y[31] = 0x7f;  // y = 2^255 - 1 >= p
         r.public_key = qor::base64_encode(y);
       },
       "The installed package publisher key is invalid."},
  };
  for (const Case& c : cases) {
    write_receipt(c.change);
    EXPECT_EQ(verify_error(), c.message) << c.name;
  }
}

TEST_F(ModelReceipt, ASmallOrderKeyIsRefusedBeforeItsForgedSignatureIsTried) {
  // The identity point with (R = identity, S = 0) passes a bare Ed25519 check for any message.
  qor::Bytes identity(32, 0);
  // The encoding is little-endian, so a 1 in the first byte means y = 1.
  identity[0] = 1;
  qor::Bytes forged(64, 0);
  // Sets R, the first 32 bytes, to the same point; S, the last 32, stays zero.
  forged[0] = 1;
  // The manifest and its signed bytes stay intact, so the key and signature are the only things
  // left to refuse.
  write_receipt([&](InstallReceipt& r) {
    r.public_key = qor::base64_encode(identity);
    r.signature = qor::base64_encode(forged);
  });
  EXPECT_EQ(verify_error(), "The installed package publisher key is invalid.");
}

TEST_F(ModelReceipt, SignedBytesMustReadAsAManifestThatPassesItsRules) {
  // Bytes signed by the key that do not form a manifest.
  package_.manifest_bytes = R"({"format": "qormodel"})";
  // Without a new signature the receipt would fail on the signature and never reach the parser.
  package_.signature = qor::ed25519_sign(key_.seed, qor::as_bytes(package_.manifest_bytes)).value();
  write_receipt([](InstallReceipt&) {});
  // Column 22 is the closing brace of the 22-character text, where the parser learns that the
  // field is missing.
  EXPECT_EQ(verify_error(), "The signed installed manifest is invalid: missing field `formatVersion` at line 1 column 22");

  // A well-formed manifest that names another key.
  package_ = qor::test::signed_model_package(key_);
  // The signature still holds under the real key, so only comparing the key with the id in the
  // manifest can find this.
  package_.manifest.publisher_key_id = std::string(64, '0');
  package_.manifest_bytes = encode_model_manifest(package_.manifest);
  package_.signature = qor::ed25519_sign(key_.seed, qor::as_bytes(package_.manifest_bytes)).value();
  write_receipt([](InstallReceipt&) {});
  EXPECT_EQ(verify_error(), "The installed package manifest is invalid: publisherKeyId does not match the signing key");
}

TEST_F(ModelReceipt, AnExtraTopLevelKeyStillVerifies) {
  write_receipt([](InstallReceipt&) {});
  std::string text = read_file(receipt_path());
  // Goes in right after the opening brace and holds an array, an object and a null, so the reader
  // must skip nested values. The signature covers the manifest bytes and not the text of the
  // receipt, which is why verification still succeeds.
  text.insert(1, "\"comment\": [1, {\"a\": null}],");
  dir_.write("qor-sketch-npu/.qormodel-install.json", text);
  EXPECT_EQ(verify_error(), "verified");
}

TEST_F(ModelReceipt, ALegacyBareManifestIsRefusedByVerificationButReadForRemoval) {
  dir_.write("qor-sketch-npu/.qormodel-install.json", package_.manifest_bytes);
  EXPECT_EQ(verify_error(), kLegacy);
  auto manifest = read_model_receipt_manifest(folder());
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(*manifest, package_.manifest);

  // Changes are made on a copy because package_ is needed intact for the signed receipt further
  // down.
  Manifest other = package_.manifest;
  other.format_version = 2;
  dir_.write("qor-sketch-npu/.qormodel-install.json", encode_model_manifest(other));
  EXPECT_EQ(read_model_receipt_manifest(folder()).error().message,
            "The installed package receipt has an unsupported format.");

  other = package_.manifest;
  // The path rules hold on this unsigned read as well, so a path that climbs out with ".." is
  // refused.
  other.files[1].path = "payload/../weights.bin";
  dir_.write("qor-sketch-npu/.qormodel-install.json", encode_model_manifest(other));
  EXPECT_EQ(read_model_receipt_manifest(folder()).error().message,
            "unsafe path segment in \"payload/../weights.bin\"");

  // A signed receipt that fails verification is not a bare manifest either.
  write_receipt([](InstallReceipt& r) { r.schema_version = 1; });
  // Only the start is compared, since the line number depends on the layout of the receipt. The
  // top level of a signed receipt has schemaVersion and manifest, but no format.
  EXPECT_TRUE(read_model_receipt_manifest(folder()).error().message.starts_with(
      "The installed package receipt is invalid: missing field `format` at line "));

  for (const char* damaged : {"", "{\"schemaVersion\": 2,"}) {
    dir_.write("qor-sketch-npu/.qormodel-install.json", damaged);
    EXPECT_EQ(verify_error(), kLegacy);
  }
}

TEST_F(ModelReceipt, TheSignedManifestSizeBoundIsExact) {
  // A signed manifest padded with white space to the bound, then one byte past it.
  for (std::size_t extra : {0, 1}) {
    // Encodes afresh in each round, so the padding is counted from the bare text and not from the
    // padded one of the round before.
    package_.manifest_bytes = encode_model_manifest(package_.manifest);
    // Fills up to exactly kMaxSignedManifestBytes, plus extra. The encoded text must be shorter
    // than the bound, or the unsigned subtraction would wrap. White space after a JSON value is
    // allowed, so the padded text still parses.
    package_.manifest_bytes.append(kMaxSignedManifestBytes - package_.manifest_bytes.size() + extra, ' ');
    package_.signature = qor::ed25519_sign(key_.seed, qor::as_bytes(package_.manifest_bytes)).value();
    write_receipt([](InstallReceipt&) {});
    EXPECT_EQ(verify_error(), extra == 0 ? "verified" : "The installed package signed manifest exceeds its allowed size.");
  }
}

TEST_F(ModelReceipt, TheReceiptFileIsReadWithinItsBoundAndNeverThroughALinkOrAFifo) {
  // A folder without a receipt and a folder that does not exist get the same answer.
  EXPECT_EQ(read_model_install_receipt(folder()).error().message, "This model is not managed by an AI Model Package.");
  EXPECT_EQ(read_model_install_receipt(dir_ / "absent").error().message,
            "This model is not managed by an AI Model Package.");

  // Blanks are no receipt, yet the read succeeds: this function checks the kind of file and its
  // size and leaves the content to its callers.
  dir_.write("qor-sketch-npu/.qormodel-install.json", std::string(kMaxInstallReceiptBytes, ' '));
  EXPECT_EQ(read_model_install_receipt(folder())->size(), kMaxInstallReceiptBytes);
  dir_.write("qor-sketch-npu/.qormodel-install.json", std::string(kMaxInstallReceiptBytes + 1, ' '));
  EXPECT_EQ(read_model_install_receipt(folder()).error().message,
            "The installed package receipt exceeds its allowed size.");
  fs::remove(receipt_path());

  const std::string unsafe = "The installed package receipt is unsafe.";
  dir_.write("elsewhere.json", package_.manifest_bytes);
  // The link leads to a readable manifest of acceptable size, so it is refused for being a link
  // and not for what it holds.
  fs::create_symlink(dir_ / "elsewhere.json", receipt_path());
  EXPECT_EQ(read_model_install_receipt(folder()).error().message, unsafe);
  fs::remove(receipt_path());

  fs::create_directory(receipt_path());
  EXPECT_EQ(read_model_install_receipt(folder()).error().message, unsafe);
  fs::remove(receipt_path());

  // No writer ever opens this FIFO: a blocking open would hang the test.
  ASSERT_EQ(::mkfifo(receipt_path().c_str(), 0600), 0);
  EXPECT_EQ(read_model_install_receipt(folder()).error().message, unsafe);
}

}  // namespace
