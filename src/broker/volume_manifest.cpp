/*
 * Turns a publisher's signed manifest text into a checked record. The Record tables tie JSON keys
 * to struct fields. Verification unpacks key and signature from their armored envelopes, checks
 * the signature over the raw manifest bytes, and then has those same bytes parsed and held against
 * the fixed contract. Last, it ties the manifest's publisher id to the key that verified it. The
 * first failing step returns its own text, so the order of the steps also decides which message a
 * caller sees.
 */
#include "broker/volume_manifest.hpp"

#include <algorithm>

#include "broker/protocol/runtime_volume_release.hpp"
#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/hex.hpp"
#include "core/json_record.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace qor::json {

// An explicit specialisation has to be declared before anything would instantiate it, so all five
// stand ahead of the record() definitions.
template <> struct Codec<broker::BaselineIdentity> : RecordCodec<broker::BaselineIdentity> {};
template <> struct Codec<broker::ImageIdentity> : RecordCodec<broker::ImageIdentity> {};
template <> struct Codec<broker::VolumeInventory> : RecordCodec<broker::VolumeInventory> {};
template <> struct Codec<broker::PackageIdentity> : RecordCodec<broker::PackageIdentity> {};
template <> struct Codec<broker::RuntimeVolumeManifest> : RecordCodec<broker::RuntimeVolumeManifest> {};

template <>
const Record<broker::BaselineIdentity>& RecordCodec<broker::BaselineIdentity>::record() {
  using T = broker::BaselineIdentity;
  // A function-local static: the table is built once, on the first call, with thread-safe
  // initialisation, so returning a reference to it is sound.
  static const auto r = Record<T>("BaselineIdentity", kStrictObject)
                            .required("file", &T::file)
                            .required("sha256", &T::sha256);
  return r;
}

template <>
const Record<broker::ImageIdentity>& RecordCodec<broker::ImageIdentity>::record() {
  using T = broker::ImageIdentity;
  static const auto r = Record<T>("ImageIdentity", kStrictObject)
                            .required("file", &T::file)
                            .required("sha256", &T::sha256)
                            .required("bytes", &T::bytes)
                            .required("filesystem", &T::filesystem)
                            .required("mountPolicy", &T::mount_policy);
  return r;
}

template <>
const Record<broker::VolumeInventory>& RecordCodec<broker::VolumeInventory>::record() {
  using T = broker::VolumeInventory;
  static const auto r = Record<T>("Inventory", kStrictObject)
                            .required("fileCount", &T::file_count)
                            .required("logicalBytes", &T::logical_bytes)
                            .required("allocatedBytes", &T::allocated_bytes);
  return r;
}

template <>
const Record<broker::PackageIdentity>& RecordCodec<broker::PackageIdentity>::record() {
  using T = broker::PackageIdentity;
  static const auto r = Record<T>("PackageIdentity", kStrictObject)
                            .required("runtimeId", &T::runtime_id)
                            .required("runtimeVersion", &T::runtime_version)
                            .required("manifestSha256", &T::manifest_sha256);
  return r;
}

template <>
const Record<broker::RuntimeVolumeManifest>& RecordCodec<broker::RuntimeVolumeManifest>::record() {
  using T = broker::RuntimeVolumeManifest;
  // The quoted names are the keys of the signed JSON. Changing one makes manifests that are
  // already signed fail to read, while a C++ field can be renamed freely.
  static const auto r = Record<T>("RuntimeVolumeManifest", kStrictObject)
                            .required("format", &T::format)
                            .required("formatVersion", &T::format_version)
                            .required("volumeId", &T::volume_id)
                            .required("publisherKeyId", &T::publisher_key_id)
                            .required("baseline", &T::baseline)
                            .required("image", &T::image)
                            .required("inventory", &T::inventory)
                            .required("packages", &T::packages);
  return r;
}

}  // namespace qor::json

namespace qor::broker {
namespace {

constexpr std::string_view kManifestFormat = "qorruntime-volume";
constexpr std::string_view kBaselineSuffix = ".qorbaseline";
constexpr std::size_t kMinBaselineFileBytes = 12;
// The format's words for a read-only volume without a drive letter: kept as signed, although the
// image here is ext4 attached through a read-only loop device.
constexpr std::string_view kImageFilesystem = "ntfs";
constexpr std::string_view kImageMountPolicy = "read-only-no-drive-letter";
// Inclusive: an image of 1,048,576 bytes passes, one of 1,048,575 does not.
constexpr std::uint64_t kMinImageBytes = 1024 * 1024;
constexpr std::uint64_t kMinFileCount = 1000;
// An exact count, not a minimum: five packages and seven are refused alike.
constexpr std::size_t kPackageCount = 6;

// A SHA-256 is 32 bytes, hence 64 hex digits.
bool package_holds(const PackageIdentity& p) {
  return !p.runtime_id.empty() && !p.runtime_version.empty() && is_lower_hex(p.manifest_sha256, 64);
}

// The envelope's lines: CRLF pairs become LF, a CR ending a line goes, and a final LF starts no
// further line.
std::vector<std::string_view> envelope_lines(std::string_view text, std::string& normalised) {
  // The returned views point into normalised, so the caller must keep that string alive and
  // unchanged while it uses the lines.
  normalised.clear();
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows. "A\r\r\nB" becomes "A\r\nB" here, and the CR still left
    // at the end of the first line goes in the loop below, giving "A" and "B".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised.push_back(text[i]);
  }
  std::vector<std::string_view> lines;
  std::string_view rest(normalised);
  // Stops once nothing is left, so "a\n" gives one line, while "a\n\nb" gives three with an empty
  // one in the middle.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The npos case needs its own branch: npos + 1 wraps to 0, and substr(0) would return the same
    // rest for ever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return lines;
}

}  // namespace

Status RuntimeVolumeManifest::validate() const {
  // One verdict for all terms, so the error does not say which field failed. The package count
  // also matters to the last term: all_of is true for an empty list, and it is the count that
  // refuses one.
  const bool holds =
      format == kManifestFormat && format_version == 1 && volume_id.starts_with(kVolumeIdPrefix) &&
      is_lower_hex(publisher_key_id, 64) && baseline.file.size() >= kMinBaselineFileBytes &&
      baseline.file.ends_with(kBaselineSuffix) && is_lower_hex(baseline.sha256, 64) && image.file == kRuntimeImageName &&
      is_lower_hex(image.sha256, 64) && image.bytes >= kMinImageBytes && image.filesystem == kImageFilesystem &&
      image.mount_policy == kImageMountPolicy && inventory.file_count >= kMinFileCount && inventory.logical_bytes > 0 &&
      inventory.allocated_bytes > 0 && packages.size() == kPackageCount &&
      std::all_of(packages.begin(), packages.end(), package_holds);
  if (!holds) return fail("Runtime-volume manifest does not satisfy the system contract.");
  return {};
}

Result<Bytes> parse_armored_envelope(std::string_view text, std::string_view label, std::size_t length) {
  std::string normalised;
  // The lines are views into normalised, which therefore has to outlive them in this scope.
  const std::vector<std::string_view> lines = envelope_lines(text, normalised);
  // The label must match exactly; even a blank before or after it fails.
  if (lines.empty() || lines[0] != label) return fail("Runtime-volume signature envelope is invalid.");
  if (lines.size() < 2) return fail("Runtime-volume signature payload is missing.");
  // Blank lines after the payload are tolerated, so "label\npayload\n\n" passes; a third line with
  // visible text is refused.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (!trim_unicode_white_space(lines[i]).empty()) return fail("Runtime-volume signature envelope has trailing data.");
  }
  // The payload line is not trimmed, and the decoder accepts no blanks, so a space at its end
  // makes it invalid.
  auto payload = base64_decode(lines[1]);
  if (!payload) return fail("Runtime-volume signature payload is not base64.");
  // A 32-byte key arrives as 44 characters and a 64-byte signature as 88.
  if (payload->size() != length) return fail("Runtime-volume signature payload length is invalid.");
  return std::move(*payload);
}

Result<RuntimeVolumeManifest> read_volume_manifest(std::string_view bytes) {
  auto manifest = json::Codec<RuntimeVolumeManifest>::record().parse(bytes);
  if (!manifest) return fail("Runtime-volume manifest is invalid: " + manifest.error().message);
  QOR_CHECK(manifest->validate());
  return manifest;
}

Result<RuntimeVolumeManifest> verify_volume_manifest(std::string_view manifest_bytes, std::string_view signature_text,
                                                     std::string_view publisher_key) {
  // The labels keep the two envelopes apart: a signature file handed over as the key already fails
  // on its first line.
  QOR_TRY(Bytes key, parse_armored_envelope(publisher_key, kVolumePublicKeyLabel, 32));
  QOR_TRY(Bytes signature, parse_armored_envelope(signature_text, kVolumeSignatureLabel, 64));
  if (key.size() != 32) return fail("Runtime-volume publisher key length is invalid.");
  // Asked here as well as inside ed25519_verify so that a bad key gets its own message. A key that
  // passes is remembered, so the second check normally costs only a lookup.
  if (!ed25519_is_valid_point(key)) return fail("Runtime-volume publisher key is invalid.");
  // An encoded scalar S has its top three bits clear: anything else is no signature at all.
  if (signature.size() != 64 || (signature[63] & 0xE0) != 0) return fail("Runtime-volume signature is invalid.");
  Ed25519PublicKey public_key{};
  Ed25519Signature signature_bytes{};
  // These copies fill fixed-size arrays and rely on the lengths established above; a longer source
  // would write past the end.
  std::copy(key.begin(), key.end(), public_key.begin());
  std::copy(signature.begin(), signature.end(), signature_bytes.begin());
  if (!ed25519_verify(public_key, as_bytes(manifest_bytes), signature_bytes)) {
    return fail("Runtime-volume signature verification failed.");
  }
  QOR_TRY(RuntimeVolumeManifest manifest, read_volume_manifest(manifest_bytes));
  // The id is the hash of the 32 raw key bytes, not of the armored text. A valid signature alone
  // does not make this field true, so it is compared before the manifest is handed out.
  if (manifest.publisher_key_id != digest_to_hex(sha256_bytes(ByteView(key.data(), key.size())))) {
    return fail("Runtime-volume publisher identity differs from its signing key.");
  }
  return manifest;
}

}  // namespace qor::broker
