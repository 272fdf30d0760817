#pragma once
// Model packages built for tests at run time: a key made for the test signs a manifest whose
// files (intake, a weights file, the licence) are given here, and the zip entries carry them
// stored. Tests change one entry, one file or the manifest at a time.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ed25519.hpp"
#include "formats/model/model_archive.hpp"
#include "formats/model/model_package_check.hpp"
#include "formats/model/model_records.hpp"
#include "formats/model_fixture.hpp"
#include "support/zip_forge.hpp"

namespace qor::test {

inline constexpr const char* kFixtureIntake =
    R"({"id":"fixture-model","runtimeId":"qor-sdxl-snapdragon","kind":"custom",)"
    R"("loraContract":{"id":"sdxl-base","graphFingerprint":")"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    R"(","maximumSelected":1,"rankClasses":[16,32],"scale":{"minimum":0,"maximum":2}},)"
    R"("engine":{"scheduler":"euler"}})";

struct ModelPackageFixture {
  Ed25519KeyPair key = ed25519_generate().value();
  formats::model_bundle::Manifest manifest = golden_model_manifest(key.public_key);
  std::vector<std::pair<std::string, std::string>> files;  // path and content, in archive order

  // The golden manifest's package, on an SDXL runtime, with its files replaced.
  ModelPackageFixture() {
    manifest.package_id = "fixture-model";
    manifest.runtime = {"qor-sdxl-snapdragon", "2"};
    manifest.files.clear();
    put("payload/intake.json", kFixtureIntake);
    put("payload/model/unet.bin", std::string(3000, 'w'));
    put("licenses/LICENSE.txt", "Licence terms\n");
  }

  // Adds a file, or replaces its content, with a manifest record that matches.
  void put(const std::string& path, std::string content) {
    formats::model_bundle::FileRecord record{path, content.size(), formats::sha256_hex(content)};
    auto it = std::find_if(manifest.files.begin(), manifest.files.end(), [&](const auto& f) { return f.path == path; });
    if (it == manifest.files.end()) {
      manifest.files.push_back(record);
      files.emplace_back(path, std::move(content));
    } else {
      *it = record;
      std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == path; })->second = std::move(content);
    }
    manifest.installed_bytes = 0;
    for (const auto& f : manifest.files) {
      if (f.path.starts_with("payload/")) manifest.installed_bytes += f.size;
    }
  }

  // Changes the content of a file without its manifest record.
  void replace_content(const std::string& path, std::string content) {
    std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == path; })->second = std::move(content);
  }

  std::string manifest_bytes() const { return formats::model_bundle::encode_model_manifest(manifest); }

  std::string signature(std::string_view bytes) const {
    auto s = ed25519_sign(key.seed, as_bytes(bytes)).value();
    return std::string(s.begin(), s.end());
  }

  // The manifest, its signature and the key, then every file, all stored.
  std::vector<ForgeEntry> entries() const {
    const std::string bytes = manifest_bytes();
    std::vector<ForgeEntry> out;
    out.push_back({.name = "qormodel/manifest.json", .data = bytes});
    out.push_back({.name = "qormodel/manifest.sig", .data = signature(bytes)});
    out.push_back({.name = "qormodel/publisher.pub", .data = std::string(key.public_key.begin(), key.public_key.end())});
    for (const auto& [path, content] : files) out.push_back({.name = path, .data = content});
    return out;
  }
};

inline ForgeEntry* find_entry(std::vector<ForgeEntry>& entries, std::string_view name) {
  for (ForgeEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace qor::test
