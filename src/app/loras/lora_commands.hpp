#pragma once
// The page's LoRA library commands: get_managed_loras and get_loras_for_models read the managed
// store and take no admission.
#include <filesystem>
#include <memory>
#include <vector>

#include "app/models/maintenance_lease.hpp"
#include "app/shell/router.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::loras {

struct LoraCommandServices {
  std::filesystem::path managed_root;   // the layout's "managed-loras"
  // The engine's model list the inventory reads.
  models::MaintenanceLink maintenance;
};

// {"loras": rows}: every installation verified in full, with the listing's recovery rows.
Result<json::Value> get_managed_loras(const LoraCommandServices& services);

// {"lorasByModel": {model id: rows}}: "Choose between 1 and 256 models for LoRA inventory." for
// any other count, checked first; then the ids' rule, repeats dropped, the engine's model list
// and each model's LoRA contract; rows from the receipts alone, verified false.
Result<json::Value> get_loras_for_models(const LoraCommandServices& services, const std::vector<std::string>& models);

// Installs the two bodies.
Status install_lora_library_commands(shell::Router& router, std::shared_ptr<const LoraCommandServices> services);

}  // namespace qor::app::loras
