/*
 * Builds a valid signed volume from nothing, so that a test can break one thing and watch the
 * refusal. The constructor runs a fixed chain: key pair, image bytes, image digest, volume id,
 * manifest record, the optional edit, manifest text, signature, release text, and last the layout
 * and the files. Later links hash or sign what earlier ones produced, so the steps cannot change
 * places. The same texts stay in public members, and sign() gives a test a fresh signature for a
 * text it altered.
 */
#pragma once
// A runtime volume as its publisher ships it, made at run time: a key pair, an image of a little
// over 1 MiB, the signed manifest and its signature in "data/runtime-volumes/<volumeId>/" of a
// portable root, and the release that pins the three files. Tests change what they need: the
// manifest's fields before signing, or the files on disk afterwards.
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "broker/protocol/runtime_volume_release.hpp"
#include "broker/volume_manifest.hpp"
#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "platform/layout.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

namespace fs = std::filesystem;

// Keys and signatures travel in the same envelope: the label line tells the two apart, and the raw
// bytes follow as base64 on a single line.
inline std::string armored(std::string_view label, ByteView payload) {
  return std::string(label) + "\n" + base64_encode(payload) + "\n";
}

inline std::string sha256_hex(std::string_view bytes) { return digest_to_hex(sha256_bytes(bytes)); }

// The manifest's fields, as a publisher would fill them for a given image and key.
inline broker::RuntimeVolumeManifest manifest_for(std::string_view image, const Ed25519PublicKey& key,
                                                  std::string_view volume_id, std::string_view baseline_sha256) {
  broker::RuntimeVolumeManifest m;
  m.format = "qorruntime-volume";
  m.format_version = 1;
  m.volume_id = volume_id;
  // The id is the SHA-256 of the raw key bytes, not of the armored text. Verification compares it
  // with the key it was handed.
  m.publisher_key_id = digest_to_hex(sha256_bytes(ByteView(key.data(), key.size())));
  m.baseline = {"qor-windows-arm64-baseline-10.qorbaseline", std::string(baseline_sha256)};
  m.image = {"qor-system-runtime.vhdx", sha256_hex(image), image.size(), "ntfs", "read-only-no-drive-letter"};
  // 1000 files sits exactly on the contract's lower limit: the contract test expects 999 to be
  // refused.
  m.inventory = {1000, 5000, 8192};
  for (int i = 0; i < 6; ++i) {
    // The contract test refuses both five entries and a seventh that repeats the last. Each digest
    // is one letter 64 times, from 'a' at i = 0 to 'f' at i = 5, so it stays lowercase hex.
    m.packages.push_back({"qor-runtime-" + std::to_string(i), "1.0." + std::to_string(i), std::string(64, static_cast<char>('a' + i))});
  }
  return m;
}

// The manifest's text, pretty-printed in its keys' order.
inline std::string manifest_text(const broker::RuntimeVolumeManifest& m) {
  // Tests search this text for pieces such as "image": { with its single space, so another style
  // or spacing would break their edits.
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("format").string(m.format).key("formatVersion").u64(m.format_version).key("volumeId").string(m.volume_id);
  w.key("publisherKeyId").string(m.publisher_key_id);
  w.key("baseline").begin_object().key("file").string(m.baseline.file).key("sha256").string(m.baseline.sha256);
  w.end_object();
  w.key("image").begin_object().key("file").string(m.image.file).key("sha256").string(m.image.sha256);
  w.key("bytes").u64(m.image.bytes).key("filesystem").string(m.image.filesystem);
  w.key("mountPolicy").string(m.image.mount_policy).end_object();
  w.key("inventory").begin_object().key("fileCount").u64(m.inventory.file_count);
  w.key("logicalBytes").u64(m.inventory.logical_bytes).key("allocatedBytes").u64(m.inventory.allocated_bytes);
  w.end_object();
  w.key("packages").begin_array();
  for (const auto& p : m.packages) {
    w.begin_object().key("runtimeId").string(p.runtime_id).key("runtimeVersion").string(p.runtime_version);
    w.key("manifestSha256").string(p.manifest_sha256).end_object();
  }
  w.end_array().end_object();
  // The final newline belongs to the signed bytes.
  return std::move(w).take() + "\n";
}

inline std::string release_text(std::string_view volume_id, std::string_view baseline_sha256, std::string_view image,
                                std::string_view manifest, std::string_view signature) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("format").string("qor-system-runtime-volume-release").key("formatVersion").u64(1);
  w.key("volumeId").string(volume_id).key("baselineSha256").string(baseline_sha256);
  w.key("files").begin_array();
  // Digests and sizes come from the strings passed in, not from files on disk, so a file changed
  // later no longer matches its pin.
  const std::array<std::pair<std::string_view, std::string_view>, 3> files = {
      {{"qor-system-runtime.vhdx", image}, {"qor-system-runtime.volume.json", manifest},
       {"qor-system-runtime.volume.sig", signature}}};
  for (const auto& [name, bytes] : files) {
    w.begin_object().key("name").string(name).key("sha256").string(sha256_hex(bytes)).key("bytes").u64(bytes.size());
    w.end_object();
  }
  w.end_array().end_object();
  return std::move(w).take() + "\n";
}

class SignedVolume {
 public:
  using Edit = std::function<void(broker::RuntimeVolumeManifest&)>;

  // edit changes the manifest before it is signed; the release pins whatever was signed.
  explicit SignedVolume(const Edit& edit = {}) {
    auto pair = ed25519_generate();
    EXPECT_TRUE(pair);
    key = *pair;
    publisher_key = armored(broker::kVolumePublicKeyLabel, ByteView(key.public_key.data(), key.public_key.size()));
    image_bytes.resize(1024 * 1024 + 1234);
    // 131 is odd, so 256 neighbouring bytes take 256 different values, and i / 4096 shifts the
    // next page by one: byte 0 is 0, byte 1 is 131, byte 4096 is 1. The fill is the same on every
    // run, so two fixtures share image and volume id and differ in their keys.
    for (std::size_t i = 0; i < image_bytes.size(); ++i) image_bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    image_sha256 = sha256_hex(image_bytes);
    volume_id = "qor-system-runtime-" + image_sha256.substr(0, 16);
    baseline_sha256 = std::string(64, 'b');
    broker::RuntimeVolumeManifest m = manifest_for(image_bytes, key.public_key, volume_id, baseline_sha256);
    // The edit reaches only the manifest record. The release text and the folder name keep the
    // members' values, even when the edit changes m.volume_id.
    if (edit) edit(m);
    manifest = manifest_text(m);
    signature = sign(manifest);
    release = release_text(volume_id, baseline_sha256, image_bytes, manifest, signature);

    auto made = platform::layout_from_env({{"QORVANE_ROOT", dir.path().native()}}, {});
    EXPECT_TRUE(made);
    layout = *made;
    folder = layout.runtime_volumes_dir / volume_id;
    // dir.write() is given a path relative to the temporary directory, while the layout's folder
    // lies below its absolute path.
    image = dir.write(fs::relative(folder / "qor-system-runtime.vhdx", dir.path()).native(), image_bytes);
    manifest_path = dir.write(fs::relative(folder / "qor-system-runtime.volume.json", dir.path()).native(), manifest);
    signature_path = dir.write(fs::relative(folder / "qor-system-runtime.volume.sig", dir.path()).native(), signature);
  }

  // Signs the text itself, not a digest of it, with the fixture's own seed.
  std::string sign(std::string_view bytes) const {
    auto signed_bytes = ed25519_sign(key.seed, as_bytes(bytes));
    EXPECT_TRUE(signed_bytes);
    return armored(broker::kVolumeSignatureLabel, ByteView(signed_bytes->data(), signed_bytes->size()));
  }

  TempDir dir;
  Ed25519KeyPair key;
  std::string publisher_key;
  std::string image_bytes;
  std::string image_sha256;
  std::string volume_id;
  std::string baseline_sha256;
  // The texts as first signed and written. Changing one of these strings leaves its file as it
  // was.
  std::string manifest;
  std::string signature;
  std::string release;
  platform::Layout layout;
  fs::path folder;
  fs::path image;
  fs::path manifest_path;
  fs::path signature_path;
};

}  // namespace qor::test
