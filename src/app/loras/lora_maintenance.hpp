#pragma once
// The blocking work of the two maintenance actions on one installed LoRA: its full verification,
// and its crash-safe removal (isolated under an uninstall-pending name, its runtime cache retired,
// then the isolated folder deleted), resumed by the next uninstall when a process stopped midway.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::app::loras {

// The model id the engine's maintenance lease is asked for: the id of the format-1 manifest's
// compatibleModel, else of the first compatibleModels entry; none when it declares no model.
std::optional<std::string> lora_maintenance_key(const formats::lora_bundle::Manifest& manifest);

// The installation looked up again and verified in full (receipt, licence acceptance, every
// payload file, nothing else there): {files, installationId, installedBytes, loraId, name, ok,
// version}, keys sorted; or the first failure's text.
Result<json::Value> installed_lora_details_worker(const std::filesystem::path& managed_root,
                                                  std::string_view installation_id);

// Removes the installation, or finishes an interrupted removal of it: {installationId, loraId,
// name, ok, receiptVerified}, keys sorted. An installation that no longer verifies is removed all
// the same, reported with receiptVerified false, loraId null and its id as name, and its runtime
// cache left alone (its identity is unknown). When the cache cannot be retired a fresh
// installation is moved back under its id; an isolated one stays for a retry. Texts may name
// private paths: the command scrubs them.
Result<json::Value> uninstall_lora_worker(const std::filesystem::path& managed_root,
                                          const std::filesystem::path& runtime_cache,
                                          std::string_view installation_id);

}  // namespace qor::app::loras
