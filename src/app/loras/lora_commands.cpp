/*
 * Carries out the page's LoRA library commands and registers them with the router. The two
 * listings go straight to workers that read the managed store, with run_catching turning a stopped
 * task into an error text. Verification and uninstall first work out a maintenance key, normally
 * from the installation's manifest, and do their work while that key is held. Their results pass
 * through sorted_result at the end, because a release warning may have been merged in.
 */
#include "app/loras/lora_commands.hpp"

#include <string>
#include <utility>

#include "app/engine/maintenance_warning.hpp"
#include "app/loras/install_error_scrub.hpp"
#include "app/loras/installation_identity.hpp"
#include "app/loras/lora_compatibility.hpp"
#include "app/loras/lora_inventory.hpp"
#include "app/loras/lora_listing.hpp"
#include "app/loras/lora_maintenance.hpp"
#include "app/loras/managed_entries.hpp"
#include "core/exception_text.hpp"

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

// A warning merged into a success lands last; the result is a generic object, keys sorted.
Result<json::Value> sorted_result(Result<json::Value> result) {
  // Failures and results that are not objects pass through unchanged.
  if (result && result->is_object()) return sorted_object(std::move(*result->if_object()));
  return result;
}

Result<json::Value> list_managed_loras_worker(const fs::path& managed_root) {
  QOR_TRY(json::Array rows, list_managed_lora_records(managed_root));
  return one_member("loras", json::Value(std::move(rows)));
}

Result<json::Value> loras_by_model_worker(const fs::path& managed_root,
                                          const std::vector<ImageModelLoraContract>& contracts) {
  // The root is prepared here and the prepared path, not the configured one, is what the rows are
  // read from.
  QOR_TRY(fs::path root, prepare_managed_lora_root(managed_root));
  QOR_TRY(json::Value by_model, loras_for_model(root, contracts));
  return one_member("lorasByModel", std::move(by_model));
}

}  // namespace

Result<json::Value> get_managed_loras(const LoraCommandServices& services) {
  return run_catching(kVerificationStopped, [&] { return list_managed_loras_worker(services.managed_root); });
}

Result<json::Value> get_loras_for_models(const LoraCommandServices& services, const std::vector<std::string>& models) {
  // The count is taken before repeats are dropped, so 257 copies of one id are refused although a
  // single model would remain.
  if (models.empty() || models.size() > kMaxInventoryModels) {
    return fail("Choose between 1 and 256 models for LoRA inventory.");
  }
  QOR_TRY(std::vector<std::string> valid, validate_model_ids(models));
  const std::vector<std::string> ids = dedupe_model_ids(valid);
  QOR_TRY(json::Value registry, services.maintenance.engine({engine::EngineEndpoint::models, engine::HttpMethod::get,
                                                             std::nullopt, std::nullopt}));
  // One model without a readable contract ends the whole request here, before the store is read.
  QOR_TRY(std::vector<ImageModelLoraContract> contracts, collect_model_lora_contracts(ids, registry));
  return run_catching("The LoRA inventory task stopped unexpectedly: ",
                      [&] { return loras_by_model_worker(services.managed_root, contracts); });
}

Result<json::Value> verify_installed_lora(const LoraCommandServices& services, std::string_view installation_id) {
  // This lookup has to precede the hold, since the key to hold comes from the manifest it returns.
  QOR_TRY(ManagedLora found, find_managed_lora(services.managed_root, installation_id));
  const std::optional<std::string> key = lora_maintenance_key(found.manifest);
  if (!key) return fail("The installed LoRA has no compatible image-model record.");
  const std::string id(installation_id);
  // The worker is given the root and the id, not the manifest read before the hold was taken.
  return sorted_result(models::run_model_maintenance(
      services.maintenance, *key,
      [&](const std::string&) { return installed_lora_details_worker(services.managed_root, id); },
      "The LoRA verification completed", kVerificationStopped));
}

Result<json::Value> uninstall_managed_lora(const LoraCommandServices& services, std::string_view installation_id) {
  // Checked on its own because the lookup below ignores its failures, and the id becomes part of
  // the fallback key.
  QOR_CHECK(studio::validate_lora_identity(installation_id));
  const std::string id(installation_id);
  // A damaged installation or an interrupted uninstall is the worker's to deal with.
  std::string key = "lora-" + id;
  // When the lookup fails or the manifest gives no key, the fallback stays: "style-0123456789ab"
  // is held as "lora-style-0123456789ab".
  if (auto found = find_managed_lora(services.managed_root, id)) {
    if (auto declared = lora_maintenance_key(found->manifest)) key = *declared;
  }
  QOR_TRY(models::ModelMaintenanceHold maintenance, models::begin_model_maintenance(services.maintenance, key));
  Result<json::Value> removed =
      run_catching("The LoRA uninstall task stopped unexpectedly: ",
                   [&] { return uninstall_lora_worker(services.managed_root, services.runtime_cache, id); });
  // Only the uninstall's own failure text is replaced, before the outcome of the release is merged
  // into it.
  if (!removed) removed = fail(scrub_lora_install_error(removed.error().message, services.managed_root));
  // No return stands between taking the hold and this call, so a failed uninstall gets here too
  // and its release status is reported along with it.
  Status released = maintenance.end();
  return sorted_result(engine::merge_maintenance_warning(std::move(removed), released, "The LoRA uninstall completed"));
}

Status install_lora_library_commands(shell::Router& router, std::shared_ptr<const LoraCommandServices> services) {
  // Each body captures its own copy of the shared pointer, which keeps the services alive for as
  // long as the body exists. The first registration that fails ends the function, and the later
  // commands are not installed.
  QOR_CHECK(router.install<"get_managed_loras">([services](auto&) { return get_managed_loras(*services); }));
  QOR_CHECK(router.install<"get_loras_for_models">([services](auto& args) {
    return get_loras_for_models(*services, args.strings("models"));
  }));
  QOR_CHECK(router.install<"verify_installed_lora">([services](auto& args) {
    return verify_installed_lora(*services, args.string("installationId"));
  }));
  return router.install<"uninstall_managed_lora">([services](auto& args) {
    return uninstall_managed_lora(*services, args.string("installationId"));
  });
}

}  // namespace qor::app::loras
