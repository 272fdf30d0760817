#pragma once
// Signed runtimes with real payload bytes for tests, and their publication into a real store
// through the store's own code: shared by the store's tests and the runtime manager's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/manifest_fixture.hpp"
#include "formats/package_fixture.hpp"
#include "formats/runtime/armored.hpp"
#include "formats/runtime/runtime_manifest.hpp"
#include "store/publication.hpp"

namespace qor::test {

namespace fs = std::filesystem;

struct PayloadFile {
  std::string path;  // begins with "payload/"
  std::string content;
  bool executable = false;
};

inline std::string sha256_hex(std::string_view bytes) { return digest_to_hex(sha256_bytes(bytes)); }

// The golden manifest's two bound files (licence and entry point) and a shared-content pair.
inline std::vector<PayloadFile> default_payload() {
  return {
      {"payload/LICENSE.txt", "licence text\n", false},
      {"payload/lib/a.py", "print('same')\n", false},
      {"payload/lib/b.py", "print('same')\n", false},
      {"payload/python/python.exe", "#!/bin/sh\nexec python3 \"$@\"\n", true},
  };
}

// A signed runtime together with the bytes of its payload.
struct FixtureRuntime {
  SignedManifest signed_manifest;
  std::vector<PayloadFile> files;

  const formats::RuntimeManifest& manifest() const { return signed_manifest.manifest; }
  std::vector<formats::TrustedPublisher> trusted() const { return {signed_manifest.trusted()}; }
  // What verifying the signed bytes returns (the store compares receipts against it).
  formats::AuthenticatedManifest authenticated() const {
    return *formats::verify_manifest_signature(signed_manifest.manifest_bytes, signed_manifest.signature_file,
                                               signed_manifest.key_file, trusted());
  }
};

// The golden manifest with files as its inventory (sorted, sizes and digests filled in); edit may
// change other fields before signing.
inline FixtureRuntime make_runtime(std::vector<PayloadFile> files = default_payload(),
                                   const std::function<void(formats::RuntimeManifest&)>& edit = {},
                                   std::uint8_t key_fill = 7) {
  std::sort(files.begin(), files.end(),
            [](const PayloadFile& a, const PayloadFile& b) { return ascii_lowercase(a.path) < ascii_lowercase(b.path); });
  formats::RuntimeManifest m = golden_manifest();
  m.files.clear();
  m.installed_bytes = 0;
  for (const auto& f : files) {
    m.files.push_back({f.path, f.content.size(), sha256_hex(f.content), f.executable});
    m.installed_bytes += f.content.size();
  }
  if (edit) edit(m);
  return {sign_manifest(m, test_key(key_fill)), std::move(files)};
}

// A signed runtime of its own identity that provides and depends on what it is told, with a
// payload of its own.
inline FixtureRuntime runtime_named(const std::string& id, std::vector<formats::Capability> provides,
                                    std::vector<formats::Capability> dependencies = {}) {
  std::vector<PayloadFile> files = default_payload();
  files.push_back({"payload/" + id + ".txt", "payload of " + id + "\n", false});
  return make_runtime(files, [&](formats::RuntimeManifest& m) {
    m.runtime_id = id;
    m.provides = provides;
    m.dependencies = dependencies;
  });
}

// An entry program that hands everything to the system's Python.
inline constexpr std::string_view kPythonEntryProgram = "#!/bin/sh\nexec python3 \"$@\"\n";

// The service runtime 1.0.0 as the runtime manager's allowlist accepts it, with the given entry
// program at "payload/python/python.exe".
inline FixtureRuntime service_runtime(std::string_view entry_program = kPythonEntryProgram) {
  std::vector<PayloadFile> files = default_payload();
  for (auto& file : files) {
    if (file.path == "payload/python/python.exe") file.content = entry_program;
  }
  return make_runtime(files, [](formats::RuntimeManifest& m) {
    m.runtime_id = "qor-service-windows-arm64";
    m.runtime_version = "1.0.0";
    m.entry_points = {{"service-python", "native", "payload/python/python.exe", "service"}};
    m.provides = {{"qor-service-core", "1"}};
  });
}

// The video codec runtime 1.0.0 as the allowlist accepts it, with the given entry program at
// "payload/bin/qor-video-encoder.exe".
inline FixtureRuntime video_codec_runtime(std::string_view entry_program) {
  return make_runtime({{"payload/LICENSE.txt", "licence text\n", false},
                       {"payload/bin/qor-video-encoder.exe", std::string(entry_program), true}},
                      [](formats::RuntimeManifest& m) {
                        m.runtime_id = "qor-mediafoundation-windows-arm64";
                        m.runtime_version = "1.0.0";
                        m.target.accelerator = "windows-mediafoundation";
                        m.python_abi = "native-win_arm64";
                        m.entry_points = {{"video-encoder", "native", "payload/bin/qor-video-encoder.exe", "video-codec"}};
                        m.provides = {{"qor-video-codec", "1"}};
                      });
}

// The runtime as the contents of a package archive (forge_zip(as_package(r).entries())).
inline PackageFixture as_package(const FixtureRuntime& runtime) {
  PackageFixture package{runtime.signed_manifest, {}};
  for (const auto& file : runtime.files) package.payload[file.path] = file.content;
  return package;
}

inline void write_bytes(const fs::path& path, std::string_view bytes, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::permissions(path, perms);
}

// A runtime with its extracted payload in a source folder, ready to publish.
struct SourcedRuntime {
  FixtureRuntime fixture;
  formats::AuthenticatedManifest authenticated;
  fs::path source_root;

  store::RuntimeToPublish input() const { return {authenticated, fixture.files.size(), source_root}; }
};

inline SourcedRuntime with_source(FixtureRuntime fixture, const fs::path& source_root) {
  for (const auto& file : fixture.files) write_bytes(source_root / file.path, file.content);
  auto authenticated = fixture.authenticated();
  return {std::move(fixture), std::move(authenticated), source_root};
}

// Runtimes published into a real store through the store's own publication, each from a source
// folder of its own below sources.
inline std::vector<store::PublicationOutcome> publish_all(const fs::path& store_root, const fs::path& sources,
                                                          const std::vector<FixtureRuntime>& runtimes) {
  std::vector<SourcedRuntime> sourced;
  for (const auto& runtime : runtimes) {
    sourced.push_back(with_source(runtime, sources / runtime.manifest().runtime_id));
  }
  std::vector<store::RuntimeToPublish> inputs;
  for (const auto& runtime : sourced) inputs.push_back(runtime.input());
  auto published = store::publish_runtime_batch(store_root, inputs);
  EXPECT_TRUE(published) << published.error().message;
  return published ? *published : std::vector<store::PublicationOutcome>{};
}

}  // namespace qor::test
