#include "app/loras/lora_commands.hpp"

#include <string>
#include <utility>

#include "app/loras/lora_compatibility.hpp"
#include "app/loras/lora_inventory.hpp"
#include "app/loras/lora_listing.hpp"
#include "app/loras/managed_entries.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxInventoryModels = 256;
constexpr std::string_view kVerificationStopped = "The LoRA verification task stopped unexpectedly: ";

json::Value one_member(std::string key, json::Value value) {
  json::Object object;
  object.push_back(std::move(key), std::move(value));
  return json::Value(std::move(object));
}

Result<json::Value> list_managed_loras_worker(const fs::path& managed_root) {
  QOR_TRY(json::Array rows, list_managed_lora_records(managed_root));
  return one_member("loras", json::Value(std::move(rows)));
}

Result<json::Value> loras_by_model_worker(const fs::path& managed_root,
                                          const std::vector<ImageModelLoraContract>& contracts) {
  QOR_TRY(fs::path root, prepare_managed_lora_root(managed_root));
  QOR_TRY(json::Value by_model, loras_for_model(root, contracts));
  return one_member("lorasByModel", std::move(by_model));
}

}  // namespace

Result<json::Value> get_managed_loras(const LoraCommandServices& services) {
  return models::run_guarded_task([&] { return list_managed_loras_worker(services.managed_root); },
                                  kVerificationStopped);
}

Result<json::Value> get_loras_for_models(const LoraCommandServices& services, const std::vector<std::string>& models) {
  if (models.empty() || models.size() > kMaxInventoryModels) {
    return fail("Choose between 1 and 256 models for LoRA inventory.");
  }
  QOR_TRY(std::vector<std::string> valid, validate_model_ids(models));
  const std::vector<std::string> ids = dedupe_model_ids(valid);
  QOR_TRY(json::Value registry, services.maintenance.engine({engine::EngineEndpoint::models, engine::HttpMethod::get,
                                                             std::nullopt, std::nullopt}));
  QOR_TRY(std::vector<ImageModelLoraContract> contracts, collect_model_lora_contracts(ids, registry));
  return models::run_guarded_task([&] { return loras_by_model_worker(services.managed_root, contracts); },
                                  "The LoRA inventory task stopped unexpectedly: ");
}

Status install_lora_library_commands(shell::Router& router, std::shared_ptr<const LoraCommandServices> services) {
  QOR_CHECK(router.install("get_managed_loras", [services](shell::CallArgs&) { return get_managed_loras(*services); }));
  return router.install("get_loras_for_models", [services](shell::CallArgs& args) {
    return get_loras_for_models(*services, args.strings("models"));
  });
}

}  // namespace qor::app::loras
