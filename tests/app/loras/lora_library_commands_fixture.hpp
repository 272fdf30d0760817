#pragma once
// What the LoRA library command tests share: a prepared managed root and a runtime cache beside it
// in a temporary data root, a coordinator of their own, and an engine double that records every
// request, answers the lease routes as scripted and serves a model list whose models take the
// LoRAs bound to them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/routes.hpp"
#include "app/loras/lora_commands.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "lora_store_fixture.hpp"

namespace qor::test {

// The engine's side: what it was asked ("<route> <body>") and what it answers.
struct LoraEngineDouble {
  std::vector<std::string> calls;
  Result<json::Value> begin = json::parse(R"({"lease":"lease-1","ok":true})").value();
  Result<json::Value> end = json::parse(R"({"ok":true,"released":true})").value();
  Result<json::Value> models = json::Value(json::Object{});

  Result<json::Value> answer(const app::engine::EngineRequest& request) {
    std::string call(app::engine::engine_route_path(request.endpoint));
    if (request.body) call += " " + json::to_compact(*request.body, json::KeyOrder::sorted);
    calls.push_back(std::move(call));
    switch (request.endpoint) {
      case app::engine::EngineEndpoint::model_maintenance_begin: return begin;
      case app::engine::EngineEndpoint::model_maintenance_end: return end;
      default: return models;
    }
  }
};

inline std::string lease_begin(std::string_view key) {
  return R"(/api/model-maintenance/begin {"modelId":")" + std::string(key) + "\"}";
}
inline const std::string kLeaseEnd = R"(/api/model-maintenance/end {"lease":"lease-1"})";

// A package bound to a model of a contract outside the three families, on the Z-Image runtime.
inline LoraPackageFixture bound_lora(std::string_view lora_id, std::string_view name, char seed,
                                     std::string_view model) {
  LoraPackageFixture package = lora_variant(lora_id, name, seed);
  package.manifest.runtime = {"qor-zimage-snapdragon", "2"};
  package.manifest.compatible_models = {{std::string(model), "custom-contract-v1", std::string(64, 'e')}};
  return package;
}

// A model-list entry whose contract takes the packages bound_lora binds to it.
inline std::string bound_model_entry(std::string_view model) {
  return "\"" + std::string(model) +
         R"(":{"kind":"image","available":true,"runtimeCapability":{"id":"qor-zimage-snapdragon","version":"2"},)"
         R"("loraContract":{"id":"custom-contract-v1","graphFingerprint":")" +
         std::string(64, 'e') + R"(","maximumSelected":1,"rankClasses":[16],"scale":{"minimum":0.0,"maximum":2.0}}})";
}

class LoraCommandsFixture : public testing::Test {
 protected:
  LoraCommandsFixture() {
    engine_->models = json::parse("{\"models\":{" + bound_model_entry("model-a") + "," + bound_model_entry("model-b") +
                                  R"(,"model-x":{"kind":"image","available":true}}})")
                          .value();
    services_.managed_root = store_.root;
    services_.runtime_cache = store_.base / "data/state/lora-runtime-cache";
    services_.maintenance = app::models::MaintenanceLink{
        &coordinator_, [engine = engine_](const app::engine::EngineRequest& request) { return engine->answer(request); }};
  }

  // Whether a new maintenance operation would be admitted now (and nothing is left held).
  bool coordinator_free() {
    return coordinator_.acquire_model_maintenance().has_value();
  }

  std::filesystem::path cache(std::string_view name) const { return services_.runtime_cache / name; }

  LoraStore store_;
  app::shell::OperationCoordinator coordinator_;
  std::shared_ptr<LoraEngineDouble> engine_ = std::make_shared<LoraEngineDouble>();
  app::loras::LoraCommandServices services_;
};

}  // namespace qor::test
