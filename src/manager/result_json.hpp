#pragma once
// The JSON objects in which results describe runtimes, packages and the catalog. Members may be
// added in any order: the result line writes every object sorted by key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.hpp"
#include "formats/runtime/armored.hpp"
#include "formats/runtime/runtime_manifest.hpp"
#include "manager/manager_error.hpp"
#include "store/publication.hpp"
#include "store/registry.hpp"

namespace qor::manager {

// [{"id", "version"}, ...] in the manifest's order.
json::Value capability_list_json(const std::vector<formats::Capability>& capabilities);
json::Value target_json(const formats::Target& target);
json::Value entry_point_json(const formats::EntryPoint& entry_point);
json::Value license_record_json(const formats::LicenseRecord& license);

// {"message", "path"}, the path as display text.
json::Value issue_entry_json(const store::CatalogIssue& issue);
json::Array issue_entries_json(const std::vector<store::CatalogIssue>& issues);

// One installed runtime's summary; the allowlist check runs here and only reports.
json::Value runtime_entry_json(const store::CatalogEntry& entry, bool active, std::uint64_t selected_capabilities);

// One entry per catalog runtime, ascending by manifest SHA-256; a runtime is active when the
// current selection names it for at least one capability it provides. Without a selection every
// runtime is inactive.
json::Array runtime_entries_json(const store::VerifiedCatalog& catalog, const store::ResolvedSelections* current);

// The list result, also the inventory of the baseline installs.
json::Value catalog_json(const store::VerifiedCatalog& catalog, const store::ResolvedSelections* current,
                         json::Array issues, const std::optional<std::string>& registry_error);

// A package as inspection shows it.
json::Value package_summary_json(const formats::AuthenticatedManifest& package);

// {"disposition", "generation", "selectionCount"} of an activation or rollback: "alreadyActive"
// when nothing was committed, else "activated".
json::Value activation_result_json(const store::ActivationOutcome& outcome);

// One runtime a baseline install published, with its catalog summary (active, all its provided
// capabilities selected). "installed baseline runtime disappeared" when the catalog lacks it.
Result<json::Value> installation_entry_json(const store::PublicationOutcome& outcome,
                                            const store::VerifiedCatalog& catalog);

}  // namespace qor::manager
