#pragma once
// A valid model manifest for an NPU package, signed by a key made for the test, that tests change
// one field at a time.
#include <string>

#include "core/ed25519.hpp"
#include "formats/model/model_receipt.hpp"
#include "formats/model/model_records.hpp"
#include "formats/runtime/armored.hpp"

namespace qor::test {

inline formats::model_bundle::Manifest golden_model_manifest(const Ed25519PublicKey& key = {}) {
  formats::model_bundle::Manifest m;
  m.format = "qormodel";
  m.format_version = 1;
  m.package_id = "qor-sketch-npu";
  m.package_version = "1.0.0+build_7";
  m.name = "Sketch";
  m.release_channel = "stable";
  m.redistribution = "Redistribution permitted";
  m.platform = {"windows", "arm64", "qualcomm-htp", {"snapdragon-x2"}, "2.31"};
  m.runtime = {"qor-image-control", "1"};
  m.license = {"Apache-2.0", "https://example.com/license", "licenses/LICENSE.txt"};
  m.intake_path = "payload/intake.json";
  m.files = {{"payload/intake.json", 10, std::string(64, 'a')},
             {"payload/model/weights.bin", 100, std::string(64, 'b')},
             {"licenses/LICENSE.txt", 5, std::string(64, 'c')}};
  m.installed_bytes = 110;
  m.publisher_key_id = formats::publisher_key_id(key);
  return m;
}

// A package's manifest bytes, signature and key as an install receives them.
inline formats::model_bundle::SignedModelManifest signed_model_package(const Ed25519KeyPair& key) {
  formats::model_bundle::SignedModelManifest out;
  out.manifest = golden_model_manifest(key.public_key);
  out.manifest_bytes = formats::model_bundle::encode_model_manifest(out.manifest);
  out.signature = ed25519_sign(key.seed, as_bytes(out.manifest_bytes)).value();
  out.public_key = key.public_key;
  return out;
}

}  // namespace qor::test
