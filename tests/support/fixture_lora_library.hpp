/*
 * Holds everything in memory: a fixture registry text, one ready-made manifest and a fake library
 * that answers lookups from a map. A lookup by installation id gives a receipt, and the directory
 * in that receipt is the key for the later inspection and digest queries. The interface check
 * needs no installation, only a manifest and a contract. Each of these four queries first adds a
 * line to a shared log, which a test reads back to see what was asked and in which order.
 */
#pragma once
// A LoRA library that serves fixture installations instead of a managed store on disk, and an
// engine model registry shaped like the stand-in engine's: "qor-sketch" accepts one LoRA,
// "qor-gradient" declares no LoRA contract, "qor-motion" is a video model.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/studio/lora_library.hpp"
#include "core/json_reader.hpp"
#include "core/json_value.hpp"

namespace qor::test {

// Must equal the graphFingerprint written out in the registry text below, since a raw string
// literal cannot refer to this constant.
inline constexpr std::string_view kSketchFingerprint =
    "5c1f0e3d2b4a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr std::string_view kSketchContractId = "stand-in-lora-contract-v1";
// A fixed text, not computed from the manifest: changing the fixture's fields leaves the reported
// digest as it is.
inline constexpr std::string_view kInkWashSha256 =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

inline json::Value fixture_registry() {
  auto parsed = json::parse(R"({"models":{
    "qor-sketch":{"kind":"image","available":true,
      "runtimeCapability":{"id":"qor-torch-media","version":"1"},
      "loraContract":{"id":"stand-in-lora-contract-v1",
        "graphFingerprint":"5c1f0e3d2b4a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",
        "maximumSelected":1,"rankClasses":[32,16],"scale":{"minimum":0.0,"maximum":1.5}}},
    "qor-gradient":{"kind":"image","available":true,"runtimeCapability":{"id":"qor-torch-media","version":"1"}},
    "qor-motion":{"kind":"video","available":true}}})");
  // A typo in the text above gives a default value without any message here, so it surfaces only
  // in the test that reads the registry.
  return parsed ? std::move(parsed).value() : json::Value();
}

// "Ink Wash", bound to qor-sketch, rank 16, strength 0.25 to 1.25.
inline app::studio::Manifest ink_wash_manifest() {
  app::studio::Manifest m;
  m.format_version = 2;
  m.lora_id = "ink-wash";
  m.lora_version = "1.2.0";
  m.display_name = "Ink Wash";
  m.publisher_key_id = "publisher-one";
  m.runtime = {"qor-torch-media", "1"};
  m.triggers = {"inkwash style", "sumi"};
  m.rank_class = 16;
  // Narrower than the 0.0 to 1.5 the registry declares for qor-sketch: a strength of 1.4 fits the
  // model but not this LoRA.
  m.scale = {1.0, 0.25, 1.25};
  m.factors.resize(4);
  // The entry for another model comes first, so a search for the qor-sketch contract has to pass
  // over it to reach the second.
  m.compatible_models = {{"qor-gradient", "other-contract", "00"},
                         {"qor-sketch", std::string(kSketchContractId), std::string(kSketchFingerprint)}};
  return m;
}

// One installation as the store would show it.
struct LoraFixture {
  app::studio::ManagedLora receipt;                 // what find_managed_lora gives
  // Kept apart from the receipt's own manifest, so a test can make the two disagree or put an
  // error here.
  Result<app::studio::Manifest> verified;           // what the inspection of the payload gives
  Result<std::string> manifest_sha256 = std::string(kInkWashSha256);
};

inline LoraFixture ink_wash_fixture() {
  return {{"/managed-loras/ink-wash-1", ink_wash_manifest(), "ink-wash-1.2.0.qorlora"}, ink_wash_manifest()};
}

class FixtureLoraLibrary final : public app::studio::LoraLibrary {
 public:
  // The transparent comparator lets find take a string_view without building a string. The mutex
  // does not cover this map, so change it only while no other thread is calling the library.
  std::map<std::string, LoraFixture, std::less<>> installations{{"ink-wash-1", ink_wash_fixture()}};
  // Runs at the start of every inspection (for example to throw).
  std::function<void()> on_inspect{};

  Result<app::studio::ManagedLora> find_managed_lora(std::string_view installation_id) const override {
    // Logged before the id is validated, so a refused id still appears in calls().
    record("find " + std::string(installation_id));
    QOR_CHECK(app::studio::validate_lora_identity(installation_id));
    auto it = installations.find(installation_id);
    if (it == installations.end()) return fail("The selected managed LoRA is missing or unsafe.");
    return it->second.receipt;
  }

  // The binding step alone: the first declared model whose triple equals the contract's.
  Result<app::studio::CompatibleModel> check_lora_model_interface(
      const app::studio::Manifest& manifest, const app::studio::ImageModelLoraContract& contract) const override {
    record("interface " + manifest.display_name);
    std::vector<app::studio::CompatibleModel> declared = manifest.compatible_models;
    // Format 1 names at most one model in its own optional field; the list is ignored, and with
    // that field empty the check fails.
    if (manifest.format_version == 1) {
      declared.clear();
      if (manifest.compatible_model) declared.push_back(*manifest.compatible_model);
    }
    for (const auto& model : declared) {
      if (model.id == contract.model_id && model.lora_contract_id == contract.contract_id &&
          model.graph_fingerprint == contract.graph_fingerprint) {
        return model;
      }
    }
    return fail(manifest.display_name + " is not compatible with this exact " + contract.model_id +
                " graph and runtime.");
  }

  Result<app::studio::Manifest> inspect_installed_lora_manifest(const std::filesystem::path& directory) const override {
    record("inspect " + directory.string());
    // Runs after the log entry is written and its lock released, so the hook may call calls(), and
    // an inspection that throws is still logged.
    if (on_inspect) on_inspect();
    if (const LoraFixture* found = by_directory(directory)) return found->verified;
    return fail("The selected managed LoRA is missing or unsafe.");
  }

  Result<std::string> installed_lora_manifest_sha256(const std::filesystem::path& directory) const override {
    record("sha256 " + directory.string());
    if (const LoraFixture* found = by_directory(directory)) return found->manifest_sha256;
    return fail("The selected managed LoRA is missing or unsafe.");
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Compares paths as text without touching the disk: a trailing slash is enough to miss. The
  // pointer refers into the map and lasts only as long as that entry.
  const LoraFixture* by_directory(const std::filesystem::path& directory) const {
    for (const auto& [id, fixture] : installations) {
      if (fixture.receipt.directory == directory) return &fixture;
    }
    return nullptr;
  }
  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

}  // namespace qor::test
