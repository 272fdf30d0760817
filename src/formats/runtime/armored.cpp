/*
 * Writes and reads the armored control files of a runtime package, and proves a manifest against a
 * list of pinned publishers. Signing fills in the key ID, encodes the manifest and signs those
 * exact bytes. Verification goes the other way: control-file lengths, manifest decoding or
 * canonical check, key, key ID, pin, and last the signature. Both verify overloads share the same
 * helpers and build their result only after every check has passed.
 */
#include "formats/runtime/armored.hpp"

#include <algorithm>
#include <cstring>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace qor::formats {

std::string publisher_key_id(const Ed25519PublicKey& key) {
  return digest_to_hex(sha256_bytes(ByteView(key.data(), key.size())));
}

std::string armor_control(std::string_view label, ByteView raw) {
  return std::string(label) + "\n" + base64_encode(raw) + "\n";
}

// Takes the manifest by value, so the caller's copy keeps its old key ID.
Result<SignedControlFiles> sign_runtime_manifest(RuntimeManifest manifest, const Ed25519KeyPair& key) {
  // Must come before encoding: the ID is part of the signed bytes, and check_signature compares it
  // with the ID of the packaged key.
  manifest.publisher_key_id = publisher_key_id(key.public_key);
  QOR_TRY(std::string bytes, encode_canonical_manifest(manifest));
  QOR_TRY(Ed25519Signature signature, ed25519_sign(key.seed, as_bytes(bytes)));
  SignedControlFiles out;
  out.signature_file = armor_control(kSignatureLabel, ByteView(signature.data(), signature.size()));
  out.key_file = armor_control(kPublicKeyLabel, ByteView(key.public_key.data(), key.public_key.size()));
  out.manifest_bytes = std::move(bytes);
  out.manifest = std::move(manifest);
  return out;
}

Result<Bytes> parse_armored_control(std::string_view file, std::string_view label,
                                    std::size_t expected_length) {
  const std::string name(label);
  if (!is_valid_utf8(file)) return fail(name + " control file is not UTF-8");
  const std::string header = name + "\n";
  // Besides the header there must be at least one body character and the final line feed. The size
  // test also keeps the subtraction below from wrapping: a file holding just the header ends in a
  // line feed too, and would give a length of -1.
  if (!file.starts_with(header) || file.size() < header.size() + 2 || file.back() != '\n')
    return fail("invalid " + name + " control-file framing");
  // For the signature label the header is 32 bytes, so a 121-byte file leaves 121 - 32 - 1 = 88
  // characters of base64.
  std::string_view body = file.substr(header.size(), file.size() - header.size() - 1);
  // Refuses wrapped base64, CRLF line ends and extra trailing lines, so the body is exactly one
  // line.
  if (body.find_first_of("\r\n") != std::string_view::npos)
    return fail("invalid " + name + " control-file framing");
  auto raw = base64_decode(body);
  if (!raw) return fail("invalid " + name + " base64");
  // Callers copy the result into fixed-size arrays, so this exact length keeps those copies within
  // bounds and leaves no byte unset.
  if (raw->size() != expected_length) return fail("invalid " + name + " decoded length");
  return std::move(raw).value();
}

Result<Ed25519Signature> parse_manifest_signature(std::string_view file) {
  QOR_TRY(Bytes raw, parse_armored_control(file, kSignatureLabel, 64));
  Ed25519Signature sig{};
  std::copy(raw.begin(), raw.end(), sig.begin());
  return sig;
}

Result<Ed25519PublicKey> parse_publisher_key(std::string_view file) {
  QOR_TRY(Bytes raw, parse_armored_control(file, kPublicKeyLabel, 32));
  if (!ed25519_is_valid_point(ByteView(raw.data(), raw.size())))
    return fail("invalid Ed25519 public key");
  Ed25519PublicKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

// The entry has the same armored form as a packaged key file. Its ID is computed from the key, so
// ID and bytes agree in what this returns.
Result<TrustedPublisher> parse_trusted_publisher(std::string_view entry) {
  QOR_TRY(Ed25519PublicKey key, parse_publisher_key(entry));
  return TrustedPublisher{publisher_key_id(key), key};
}

namespace {

// Runs before any decoding in both overloads, so oversized control files are refused without being
// parsed. The limits are inclusive: 256 bytes pass, 257 do not.
Status check_control_lengths(std::string_view signature_file, std::string_view key_file) {
  if (signature_file.empty() || signature_file.size() > kMaxControlFileBytes)
    return fail("signature byte length must be between 1 and 256");
  if (key_file.empty() || key_file.size() > kMaxControlFileBytes)
    return fail("publisher key byte length must be between 1 and 256");
  return {};
}

// The publisher key named by the manifest and pinned by the app, and its signature over the
// bytes: the key's ID.
Result<std::string> check_signature(std::string_view manifest_bytes, const RuntimeManifest& manifest,
                                    std::string_view signature_file, std::string_view key_file,
                                    const std::vector<TrustedPublisher>& trusted) {
  QOR_TRY(Ed25519PublicKey key, parse_publisher_key(key_file));
  std::string key_id = publisher_key_id(key);
  // Ties the key file to the manifest: the ID is computed from the packaged key and has to equal
  // the one inside the signed bytes.
  if (key_id != manifest.publisher_key_id)
    return fail("publisher key ID does not match the signed manifest");
  // The first entry with this ID decides; a later entry with the same ID is not tried.
  auto pinned = std::find_if(trusted.begin(), trusted.end(),
                             [&](const TrustedPublisher& t) { return t.key_id == key_id; });
  if (pinned == trusted.end()) return fail("publisher key is not pinned by the app");
  // A TrustedPublisher can be filled in directly with an ID that is not the hash of its bytes, so
  // a matching ID alone does not prove the same key.
  if (pinned->key_bytes != key) return fail("pinned publisher key bytes do not match package key");
  QOR_TRY(Ed25519Signature signature, parse_manifest_signature(signature_file));
  if (!ed25519_verify(pinned->key_bytes, as_bytes(manifest_bytes), signature))
    return fail("manifest signature verification failed");
  return key_id;
}

AuthenticatedManifest authenticated(RuntimeManifest&& manifest, std::string&& manifest_bytes,
                                    std::string_view signature_file, std::string_view key_file,
                                    std::string&& key_id) {
  AuthenticatedManifest out;
  out.manifest = std::move(manifest);
  out.manifest_bytes = std::move(manifest_bytes);
  out.signature_bytes = std::string(signature_file);
  out.publisher_key_bytes = std::string(key_file);
  // Hashes the moved-to string, since the manifest_bytes parameter has already been moved from
  // here.
  out.manifest_sha256 = digest_to_hex(sha256_bytes(out.manifest_bytes));
  out.publisher_key_id = std::move(key_id);
  return out;
}

}  // namespace

Result<AuthenticatedManifest> verify_manifest_signature(
    std::string_view manifest_bytes, std::string_view signature_file, std::string_view key_file,
    const std::vector<TrustedPublisher>& trusted) {
  QOR_CHECK(check_control_lengths(signature_file, key_file));
  QOR_TRY(RuntimeManifest manifest, decode_runtime_manifest(manifest_bytes));
  QOR_TRY(std::string key_id, check_signature(manifest_bytes, manifest, signature_file, key_file, trusted));
  // The caller keeps its view, so the result gets its own copy of the manifest bytes.
  return authenticated(std::move(manifest), std::string(manifest_bytes), signature_file, key_file, std::move(key_id));
}

Result<AuthenticatedManifest> verify_manifest_signature(ParsedManifest& parsed, std::string_view signature_file,
                                                        std::string_view key_file,
                                                        const std::vector<TrustedPublisher>& trusted) {
  QOR_CHECK(check_control_lengths(signature_file, key_file));
  // The record was parsed earlier, so it is checked against its bytes here in place of decoding
  // them again.
  QOR_CHECK(check_canonical_manifest(parsed.manifest, parsed.bytes));
  QOR_TRY(std::string key_id, check_signature(parsed.bytes, parsed.manifest, signature_file, key_file, trusted));
  // The casts only bind references; the actual moves happen inside authenticated(), after the last
  // step that can return a failure.
  return authenticated(std::move(parsed.manifest), std::move(parsed.bytes), signature_file, key_file,
                       std::move(key_id));
}

}  // namespace qor::formats
