#pragma once
// The per-model LoRA lists of the generation form: for each model, the installed LoRAs whose
// signed receipt its LoRA contract accepts. Only receipts are read, once for all models.
#include <filesystem>
#include <vector>

#include "app/loras/installed_loras.hpp"
#include "app/loras/lora_compatibility.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::loras {

// The rows (verified false) of the entries the contract accepts, in entry order.
json::Array installed_lora_records_for_contract(const std::vector<InstalledLoraEntry>& entries,
                                                const ImageModelLoraContract& contract);

// An object keyed by model id, in byte order, each holding its rows in display order; a model
// named twice keeps the later contract's rows. The listing's failure is the only one.
Result<json::Value> loras_for_model(const std::filesystem::path& managed_root,
                                    const std::vector<ImageModelLoraContract>& contracts);

}  // namespace qor::app::loras
