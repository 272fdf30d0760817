#pragma once
// A LoRA manifest that passes every content rule, for tests that change one member at a time, and
// the pack definition it shares its members with.
#include <string>

#include "core/ed25519.hpp"
#include "formats/lora/lora_records.hpp"
#include "formats/runtime/armored.hpp"

namespace qor::test {

inline constexpr std::string_view kLoraLicensePath = "payload/LICENSE.txt";

// A factor of rank 8 over a 64-wide layer: two FP16 tensors of 2 x 8 x 64 = 1024 bytes.
inline formats::FactorRecord lora_factor(const std::string& target, const std::string& stem) {
  return {target,
          8,
          8.0,
          "BF16",
          "FP16",
          "alpha-over-rank",
          {"payload/factors/" + stem + ".a.fp16", {8, 64}},
          {"payload/factors/" + stem + ".b.fp16", {64, 8}}};
}

// The files entries of a factor's two tensors.
inline void add_factor_files(formats::lora_bundle::Manifest& m, const formats::FactorRecord& f) {
  m.files.push_back({f.a.path, 1024, std::string(64, 'a')});
  m.files.push_back({f.b.path, 1024, std::string(64, 'b')});
  m.installed_bytes += 2048;
}

inline formats::lora_bundle::Manifest valid_lora_manifest(const Ed25519PublicKey& key = {}) {
  formats::lora_bundle::Manifest m;
  m.format = "qorlora";
  m.format_version = 2;
  m.lora_id = "ink-wash";
  m.lora_version = "1.2.0+build_7";
  m.display_name = "Ink Wash";
  m.release_channel = "stable";
  m.redistribution = "Redistribution permitted";
  m.compatible_models = {{"qor-sketch", "sketch-lora-v1", std::string(64, 'f')}};
  m.runtime = {"qor-torch-media", "1.0"};
  m.source = {"ink.safetensors", "https://example.com/ink.safetensors", std::string(64, '9'), 4096};
  m.license = {"MIT", "https://example.com/mit", std::string(kLoraLicensePath)};
  m.triggers = {"ink"};
  m.use_trigger_by_default = true;
  m.scale = {1.0, 0.0, 2.0};
  m.rank_class = 16;
  m.factors = {lora_factor("blocks.0.attn", "0")};
  m.files = {{std::string(kLoraLicensePath), 100, std::string(64, 'c')}};
  m.installed_bytes = 100;
  add_factor_files(m, m.factors[0]);
  m.publisher_key_id = formats::publisher_key_id(key);
  return m;
}

// The sixteen members a pack definition shares with the manifest.
inline formats::PackDefinition pack_definition_of(const formats::lora_bundle::Manifest& m) {
  return {m.format_version, m.lora_id,  m.lora_version, m.display_name,        m.release_channel, m.redistribution,
          m.compatible_model, m.compatible_models, m.runtime, m.source, m.license, m.triggers,
          m.use_trigger_by_default, m.scale, m.rank_class, m.factors};
}

}  // namespace qor::test
