/*
 * Tests the text files that carry a manifest's Ed25519 signature and public key: a label line, one
 * base64 line and a final newline. Both tests sign the golden manifest with test keys; the first
 * feeds altered files to the parsers, the second passes the signed set and then altered sets
 * through verify_manifest_signature. Messages are compared in full, so rewording an error or
 * reporting a different check first breaks a case.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "formats/manifest_fixture.hpp"
#include "formats/runtime/armored.hpp"
#include "support/error_text.hpp"

namespace {

using namespace qor::formats;
using qor::test::sign_manifest;
using qor::test::test_key;
using qor::test::text_of;

TEST(ArmoredFiles, AcceptOnlyTheirCanonicalFormsAndFraming) {
  auto s = sign_manifest(qor::test::golden_manifest(), test_key(7));
  // Label, LF, base64, LF: 31 + 1 + 88 + 1 = 121 for the 64-byte signature and 28 + 1 + 44 + 1 =
  // 74 for the 32-byte key.
  EXPECT_EQ(s.signature_file.size(), 121u);
  EXPECT_EQ(s.key_file.size(), 74u);
  ASSERT_TRUE(parse_manifest_signature(s.signature_file));
  ASSERT_TRUE(parse_publisher_key(s.key_file));

  const std::string key_framing = "invalid QORRUNTIME-ED25519-PUBLIC-V1 control-file framing";
  const std::string key_b64 = "invalid QORRUNTIME-ED25519-PUBLIC-V1 base64";
  // Skips the 28-character label and its LF, leaving the 44 base64 characters without the closing
  // LF.
  std::string body = s.key_file.substr(29, 44);
  // Framing covers line endings, label and an empty body; base64 errors need a well-framed file.
  // 31 bytes also encode to 44 characters, so only the decoded length betrays that row.
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"QORRUNTIME-ED25519-PUBLIC-V1\r\n" + body + "\r\n", key_framing},
      {s.key_file.substr(0, 73), key_framing},
      {s.key_file + "\n", key_framing},
      {"\xEF\xBB\xBF" + s.key_file, key_framing},
      {"QORRUNTIME-ED25519-SIGNATURE-V1\n" + body + "\n", key_framing},
      {"QORRUNTIME-ED25519-PUBLIC-V1\n\n", key_framing},
      {"QORRUNTIME-ED25519-PUBLIC-V1\n" + body.substr(0, 43) + "\n", key_b64},
      {"QORRUNTIME-ED25519-PUBLIC-V1\n" + body + " \n", key_b64},
      {"QORRUNTIME-ED25519-PUBLIC-V1\n" + qor::base64_encode(qor::Bytes(31, 1)) + "\n",
       "invalid QORRUNTIME-ED25519-PUBLIC-V1 decoded length"},
      {"QORRUNTIME-ED25519-PUBLIC-V1\n\xff\n", "QORRUNTIME-ED25519-PUBLIC-V1 control file is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = parse_publisher_key(c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(text_of(r.error()), c.message) << c.file;
  }
  // Non-zero unused bits in the last character.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bad_bits = body;
  // 43 characters carry 258 bits for a 256-bit key, so the last one, at index 42 before the '=',
  // has two spare bits that must be zero. Flipping its lowest bit leaves the decoded key the same
  // but gives it a second spelling.
  bad_bits[42] = alphabet[alphabet.find(bad_bits[42]) ^ 1];
  EXPECT_EQ(text_of(parse_publisher_key("QORRUNTIME-ED25519-PUBLIC-V1\n" + bad_bits + "\n").error()), key_b64);

  // 65 bytes encode to 88 characters just as 64 do, so the length has to be checked after
  // decoding.
  qor::Bytes sig63(63, 0), sig65(65, 0);
  EXPECT_EQ(text_of(parse_manifest_signature(armor_control(kSignatureLabel, sig63)).error()),
            "invalid QORRUNTIME-ED25519-SIGNATURE-V1 decoded length");
  EXPECT_EQ(text_of(parse_manifest_signature(armor_control(kSignatureLabel, sig65)).error()),
            "invalid QORRUNTIME-ED25519-SIGNATURE-V1 decoded length");

  // Little-endian y = 2, for which the curve has no x: the right length, yet not a key.
  qor::Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  EXPECT_EQ(text_of(parse_publisher_key(armor_control(kPublicKeyLabel, not_a_point)).error()),
            "invalid Ed25519 public key");
  qor::Bytes identity(32, 0);
  identity[0] = 1;  // small order, but a curve point: pinning decides, not the parser
  EXPECT_TRUE(parse_publisher_key(armor_control(kPublicKeyLabel, identity)));
}

TEST(ArmoredFiles, VerifyManifestSignatureInOrder) {
  auto s = sign_manifest(qor::test::golden_manifest(), test_key(7));
  auto other = sign_manifest(qor::test::golden_manifest(), test_key(9));
  std::vector<TrustedPublisher> trusted{s.trusted()};

  auto ok = verify_manifest_signature(s.manifest_bytes, s.signature_file, s.key_file, trusted);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->manifest_sha256, qor::digest_to_hex(qor::sha256_bytes(s.manifest_bytes)));
  EXPECT_EQ(ok->publisher_key_id, s.manifest.publisher_key_id);
  // The result carries the armored file as given, not the 64 decoded bytes.
  EXPECT_EQ(ok->signature_bytes, s.signature_file);

  auto flipped = s.signature_file;
  {
    // The bit is flipped in the decoded bytes and armored again, so the file still parses and the
    // failure comes from the signature check itself.
    auto raw = *parse_armored_control(flipped, kSignatureLabel, 64);
    raw[5] ^= 1;
    flipped = armor_control(kSignatureLabel, raw);
  }
  // S + L: the same signature with the order added to its scalar.
  std::string s_plus_l;
  {
    // The scalar is the second half of the signature, bytes 32 to 63. Adding the order leaves it
    // equal modulo the order, so the curve equation would still hold; only a range check on the
    // scalar rejects it.
    auto raw = *parse_armored_control(s.signature_file, kSignatureLabel, 64);
    const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Little-endian addition, low byte first: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. A
    // scalar below the order leaves no carry after the last byte.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned sum = raw[32 + i] + order[i] + carry;
      raw[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    s_plus_l = armor_control(kSignatureLabel, raw);
  }
  auto changed = qor::test::golden_manifest();
  changed.runtime_version = "1.2.4";
  // Keeps the signer's key ID so that this manifest gets past the ID and pinning checks and fails
  // on its signature.
  changed.publisher_key_id = s.manifest.publisher_key_id;
  std::string changed_bytes = *encode_canonical_manifest(changed);

  auto other_trusted = other.trusted();
  other_trusted.key_id = s.trusted().key_id;  // same id, other bytes
  // In the key ID row the other key is pinned and its signature does not cover this manifest
  // either, so the ID comparison must come before verification.
  const struct {
    const char* name;
    std::string manifest, sig, key;
    std::vector<TrustedPublisher> trusted;
    std::string message;
  } cases[] = {
      {"empty signature", s.manifest_bytes, "", s.key_file, trusted, "signature byte length must be between 1 and 256"},
      {"long key", s.manifest_bytes, s.signature_file, std::string(257, 'a'), trusted,
       "publisher key byte length must be between 1 and 256"},
      {"empty manifest", "", s.signature_file, s.key_file, trusted,
       "runtime manifest byte length must be between 1 and 4194304"},
      {"key id mismatch", s.manifest_bytes, other.signature_file, other.key_file, {other.trusted()},
       "publisher key ID does not match the signed manifest"},
      {"unpinned", s.manifest_bytes, s.signature_file, s.key_file, {other.trusted()},
       "publisher key is not pinned by the app"},
      {"pinned bytes differ", s.manifest_bytes, s.signature_file, s.key_file, {other_trusted},
       "pinned publisher key bytes do not match package key"},
      {"flipped bit", s.manifest_bytes, flipped, s.key_file, trusted, "manifest signature verification failed"},
      {"S plus L", s.manifest_bytes, s_plus_l, s.key_file, trusted, "manifest signature verification failed"},
      {"changed after signing", changed_bytes, s.signature_file, s.key_file, trusted,
       "manifest signature verification failed"},
  };
  for (const auto& c : cases) {
    auto r = verify_manifest_signature(c.manifest, c.sig, c.key, c.trusted);
    // Stops the test if a bad set is accepted, since the next line reads the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

}  // namespace
