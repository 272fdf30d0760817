#pragma once
// The page's LoRA library commands: get_managed_loras and get_loras_for_models read the managed
// store and take no admission; verify_installed_lora and uninstall_managed_lora hold model
// maintenance (the coordinator's admission and the engine's lease) around their blocking work
// and report a failed release of the engine's hold with their outcome.
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "app/models/maintenance_lease.hpp"
#include "app/shell/router.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::loras {

struct LoraCommandServices {
  std::filesystem::path managed_root;   // the layout's "managed-loras"
  std::filesystem::path runtime_cache;  // lora_runtime_cache_dir of the layout
  // The coordinator and the engine: the lease routes, and the model list the inventory reads.
  models::MaintenanceLink maintenance;
};

// {"loras": rows}: every installation verified in full, with the listing's recovery rows.
Result<json::Value> get_managed_loras(const LoraCommandServices& services);

// {"lorasByModel": {model id: rows}}: "Choose between 1 and 256 models for LoRA inventory." for
// any other count, checked first; then the ids' rule, repeats dropped, the engine's model list
// and each model's LoRA contract; rows from the receipts alone, verified false.
Result<json::Value> get_loras_for_models(const LoraCommandServices& services, const std::vector<std::string>& models);

// The installation verified in full under the lease of the model it declares first.
Result<json::Value> verify_installed_lora(const LoraCommandServices& services, std::string_view installation_id);

// The installation removed (or its interrupted removal finished) under the lease of the model it
// declares first, else of "lora-<id>"; error texts that show private paths or store entry names
// come back as the fixed safe text.
Result<json::Value> uninstall_managed_lora(const LoraCommandServices& services, std::string_view installation_id);

// Installs the four bodies.
Status install_lora_library_commands(shell::Router& router, std::shared_ptr<const LoraCommandServices> services);

}  // namespace qor::app::loras
