#pragma once
// LoRA packages and their sources built for tests at run time. LoraPackageFixture signs a manifest
// of one factor (two 1,024-byte tensors) and a licence with a key made for the test, and gives the
// zip entries of its package, all stored, for tests that change one entry at a time.
// LoraSourceFixture lays out what the package writer takes: a source folder, a pack definition,
// a licence and a signing key file.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ed25519.hpp"
#include "formats/lora/lora_archive.hpp"
#include "formats/lora/lora_records.hpp"
#include "formats/lora/lora_writer.hpp"
#include "formats/lora_fixture.hpp"
#include "formats/model/model_archive.hpp"
#include "formats/keys/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"

namespace qor::test {

inline constexpr std::string_view kLoraTensorA = "payload/factors/0.a.fp16";
inline constexpr std::string_view kLoraTensorB = "payload/factors/0.b.fp16";
inline constexpr std::string_view kLoraLicenseText = "Ink Wash licence: use it kindly.\n";

// Distinct bytes for each tensor, so that no two entries share content.
inline std::string tensor_bytes(char seed, std::size_t size = 1024) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7);
  return out;
}

struct LoraPackageFixture {
  Ed25519KeyPair key = ed25519_generate().value();
  formats::lora_bundle::Manifest manifest = valid_lora_manifest(key.public_key);
  std::vector<std::pair<std::string, std::string>> files;  // path and content, in archive order

  LoraPackageFixture() {
    manifest.files.clear();
    manifest.installed_bytes = 0;
    put(std::string(kLoraLicensePath), std::string(kLoraLicenseText));
    put(std::string(kLoraTensorA), tensor_bytes('a'));
    put(std::string(kLoraTensorB), tensor_bytes('b'));
  }

  // Adds a file with a manifest record that matches it.
  void put(const std::string& path, std::string content) {
    manifest.files.push_back({path, content.size(), formats::sha256_hex(content)});
    manifest.installed_bytes += content.size();
    files.emplace_back(path, std::move(content));
  }

  std::string manifest_bytes() const { return formats::lora_bundle::encode_lora_manifest(manifest); }

  std::string signature(std::string_view bytes) const {
    auto s = ed25519_sign(key.seed, as_bytes(bytes)).value();
    return std::string(s.begin(), s.end());
  }

  std::string key_id() const { return manifest.publisher_key_id; }

  // The manifest, its signature and the key, then every file, all stored.
  std::vector<ForgeEntry> entries() const {
    const std::string bytes = manifest_bytes();
    std::vector<ForgeEntry> out;
    out.push_back({.name = std::string(formats::kLoraManifestEntry), .data = bytes});
    out.push_back({.name = std::string(formats::kLoraSignatureEntry), .data = signature(bytes)});
    out.push_back({.name = std::string(formats::kLoraPublisherKeyEntry),
                   .data = std::string(key.public_key.begin(), key.public_key.end())});
    for (const auto& [path, content] : files) out.push_back({.name = path, .data = content});
    return out;
  }
};

// What pack_lora_package takes, in a temporary folder: "source" with the two tensors of the
// fixture manifest's factor under "factors", "pack-definition.json", "LICENSE.txt" and a new key
// in "keys/publisher.key".
struct LoraSourceFixture {
  TempDir dir;
  std::filesystem::path source = dir / "source";
  std::filesystem::path pack_definition = dir / "pack-definition.json";
  std::filesystem::path license = dir / "LICENSE.txt";
  std::filesystem::path key = dir / "keys/publisher.key";
  std::string key_id;

  LoraSourceFixture() {
    dir.write("source/factors/0.a.fp16", tensor_bytes('a'));
    dir.write("source/factors/0.b.fp16", tensor_bytes('b'));
    write_pack(pack_definition_of(valid_lora_manifest()));
    dir.write("LICENSE.txt", kLoraLicenseText);
    key_id = formats::create_local_signing_key(key).value();
  }

  void write_pack(const formats::PackDefinition& pack) const {
    dir.write("pack-definition.json", formats::encode_pack_definition(pack));
  }

  Result<formats::lora_bundle::Manifest> pack(const std::filesystem::path& destination) const {
    return formats::pack_lora_package(source, pack_definition, license, key, destination);
  }
};

}  // namespace qor::test
