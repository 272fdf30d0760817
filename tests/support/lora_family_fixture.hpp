#pragma once
// LoRA manifests built for each converter family's supported interface, the image-model contracts
// the application accepts, and an engine model list that reports them, for tests that change one
// fact at a time. The names are written out here rather than taken from the code under test.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/studio/lora_contract.hpp"
#include "core/json_value.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/conversion/lora_graphs.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::test {

inline std::string fingerprint_of(std::string_view model_id) {
  return std::string(formats::expected_graph_fingerprint(model_id).value_or(""));
}

inline bool is_krea2_model(std::string_view model_id) { return model_id.starts_with("krea2-"); }

// A format-2 LoRA of the family ("zimage-turbo-512", "flux2-klein-9b" or "krea2") with its exact
// layout, declaring the family's model (for Krea 2, "krea2-turbo-512") with its fingerprint.
inline formats::lora_bundle::Manifest family_lora_manifest(std::string_view family) {
  formats::lora_bundle::Manifest m;
  m.format = "qorlora";
  m.format_version = 2;
  m.lora_id = "family-sample";
  m.lora_version = "1.0.0";
  m.display_name = "Family Sample";
  m.release_channel = "development";
  m.redistribution = "Redistribution permitted";
  m.factors = formats::layout_factor_records(*formats::factor_layout_of(family));
  if (family == "zimage-turbo-512") {
    m.runtime = {"qor-zimage-snapdragon", "2"};
    m.rank_class = 16;
    m.scale = {1.0, 0.0, 1.0};
    m.compatible_models = {
        {"z-image-turbo-512", "zimage-turbo-512-factor-input-rank16-v1", fingerprint_of("z-image-turbo-512")}};
  } else if (family == "flux2-klein-9b") {
    m.runtime = {"qor-flux2-snapdragon", "3"};
    m.rank_class = 16;
    m.scale = {1.0, 1.0, 1.0};
    m.compatible_models = {
        {"flux2-klein-9b-npu", "flux2-klein-9b-factor-input-rank16-v1", fingerprint_of("flux2-klein-9b-npu")}};
  } else {
    m.runtime = {"qor-krea2-snapdragon", "3"};
    m.rank_class = 32;
    m.scale = {1.0, 1.0, 1.0};
    m.compatible_models = {{"krea2-turbo-512", "krea2-factor-input-rank32-v1", fingerprint_of("krea2-turbo-512")}};
  }
  return m;
}

// The contract an accepted image model reports: "z-image-turbo-512", "flux2-klein-9b-npu" or a
// Krea 2 roster model (runtime version "2").
inline app::studio::ImageModelLoraContract accepted_contract(std::string_view model_id) {
  app::studio::ImageModelLoraContract c;
  c.model_id = std::string(model_id);
  c.graph_fingerprint = fingerprint_of(model_id);
  c.maximum_selected = 1;
  if (model_id == "z-image-turbo-512") {
    c.contract_id = "zimage-turbo-512-factor-input-rank16-v1";
    c.runtime_capability_id = "qor-zimage-snapdragon";
    c.runtime_capability_version = "2";
    c.rank_classes = {16};
    c.scale_minimum = 0.0;
    c.scale_maximum = 1.0;
  } else if (model_id == "flux2-klein-9b-npu") {
    c.contract_id = "flux2-klein-9b-factor-input-rank16-v1";
    c.runtime_capability_id = "qor-flux2-snapdragon";
    c.runtime_capability_version = "3";
    c.rank_classes = {16};
    c.scale_minimum = 1.0;
    c.scale_maximum = 1.0;
  } else {
    c.contract_id = "krea2-factor-input-rank32-v1";
    c.runtime_capability_id = "qor-krea2-snapdragon";
    c.runtime_capability_version = "2";
    c.rank_classes = {32};
    c.scale_minimum = 1.0;
    c.scale_maximum = 1.0;
  }
  return c;
}

// One model of the engine's list reporting the contract.
inline json::Value model_entry(const app::studio::ImageModelLoraContract& c, std::string_view name = "") {
  json::Object runtime;
  runtime.push_back("id", c.runtime_capability_id);
  runtime.push_back("version", c.runtime_capability_version);
  json::Array ranks;
  for (std::uint64_t r : c.rank_classes) ranks.emplace_back(r);
  json::Object scale;
  scale.push_back("minimum", c.scale_minimum);
  scale.push_back("maximum", c.scale_maximum);
  json::Object contract;
  contract.push_back("id", c.contract_id);
  contract.push_back("graphFingerprint", c.graph_fingerprint);
  contract.push_back("maximumSelected", c.maximum_selected);
  contract.push_back("rankClasses", std::move(ranks));
  contract.push_back("scale", std::move(scale));
  json::Object entry;
  if (!name.empty()) entry.push_back("name", name);
  entry.push_back("kind", "image");
  entry.push_back("available", true);
  entry.push_back("runtimeCapability", std::move(runtime));
  entry.push_back("loraContract", std::move(contract));
  return entry;
}

// {"models": {...}} with one entry per contract, in the given order.
inline json::Value model_list(const std::vector<app::studio::ImageModelLoraContract>& contracts) {
  json::Object models;
  for (const auto& c : contracts) models.push_back(c.model_id, model_entry(c));
  json::Object out;
  out.push_back("models", std::move(models));
  return out;
}

}  // namespace qor::test
