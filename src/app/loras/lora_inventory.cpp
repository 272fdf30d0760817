/*
 * Pairs each model contract with the installed LoRAs that fit it, scanning the managed folder once
 * and filtering that list in memory for each contract; a model that nothing fits still gets its
 * key, with an empty array.
 */
#include "app/loras/lora_inventory.hpp"

#include <map>
#include <string>

#include "app/loras/lora_listing.hpp"

namespace qor::app::loras {

json::Array installed_lora_records_for_contract(const std::vector<InstalledLoraEntry>& entries,
                                                const ImageModelLoraContract& contract) {
  json::Array rows;
  for (const InstalledLoraEntry& entry : entries) {
    if (!lora_fits_model_contract(entry.manifest, contract)) continue;
    rows.push_back(installed_lora_record_json(entry.installation_id, entry.manifest, entry.package_file_name, false));
  }
  return rows;
}

Result<json::Value> loras_for_model(const std::filesystem::path& managed_root,
                                    const std::vector<ImageModelLoraContract>& contracts) {
  QOR_TRY(std::vector<InstalledLoraEntry> entries, enumerate_installed_loras(managed_root));
  std::map<std::string, json::Array> by_model;
  for (const ImageModelLoraContract& contract : contracts) {
    json::Array rows = installed_lora_records_for_contract(entries, contract);
    sort_lora_rows(rows);
    // A plain insert would keep the first contract's rows when a model is named twice. The map's
    // order is the output's: "b" then "a" comes out as "a", "b".
    by_model.insert_or_assign(contract.model_id, std::move(rows));
  }
  json::Object out;
  for (auto& [model_id, rows] : by_model) out.push_back(model_id, json::Value(std::move(rows)));
  return json::Value(std::move(out));
}

}  // namespace qor::app::loras
