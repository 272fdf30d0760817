/*
 * Builds a runtime manifest whose fields agree with one another, and can sign one with a key made
 * from a fill byte. golden_manifest supplies the base that tests edit; test_key and sign_manifest
 * turn a manifest into a SignedManifest, whose trusted() gives the publisher entry that matches
 * the signing key.
 */
#pragma once
// A small valid runtime manifest that tests change one field at a time.
#include <string>

#include "formats/runtime/runtime_manifest.hpp"

namespace qor::test {

inline formats::RuntimeManifest golden_manifest() {
  formats::RuntimeManifest m;
  m.format = "qorruntime";
  m.format_version = 1;
  m.runtime_id = "qor-service-core";
  m.runtime_version = "1.2.3";
  m.target = {"windows", "arm64", "qualcomm-qnn", {"snapdragon-x2"}};
  m.python_abi = "cp312-win_arm64";
  m.provides = {{"qor-service", "1"}};
  m.dependencies = {};
  m.entry_points = {{"python", "python", "payload/python/python.exe", "torch-media-python"}};
  m.files = {
      {"payload/LICENSE.txt", 5, std::string(64, 'a'), false},
      {"payload/python/python.exe", 7, std::string(64, 'b'), true},
  };
  // The sum of the two file sizes above, 5 + 7. A test that changes a size must change this as
  // well, or validation sees a mismatch.
  m.installed_bytes = 12;
  m.licenses = {{"Python", "PSF-2.0", "https://www.python.org/", "payload/LICENSE.txt"}};
  m.publisher_key_id = std::string(64, 'c');
  return m;
}

}  // namespace qor::test

#include "core/ed25519.hpp"
#include "formats/runtime/armored.hpp"

namespace qor::test {

// A publisher key and the three control files of a manifest it signed.
struct SignedManifest {
  Ed25519KeyPair key;
  formats::RuntimeManifest manifest;
  std::string manifest_bytes;
  std::string signature_file;
  std::string key_file;

  formats::TrustedPublisher trusted() const {
    return {formats::publisher_key_id(key.public_key), key.public_key};
  }
};

inline Ed25519KeyPair test_key(std::uint8_t fill) {
  Ed25519KeyPair k;
  k.seed.fill(fill);
  // Derived from the seed, so the same fill byte gives the same key pair in every run.
  k.public_key = *ed25519_public_key(k.seed);
  return k;
}

inline SignedManifest sign_manifest(formats::RuntimeManifest m, const Ed25519KeyPair& key) {
  formats::SignedControlFiles files = *formats::sign_runtime_manifest(std::move(m), key);
  return {key, std::move(files.manifest), std::move(files.manifest_bytes), std::move(files.signature_file),
          std::move(files.key_file)};
}

}  // namespace qor::test
