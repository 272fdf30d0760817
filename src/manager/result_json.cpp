/*
 * Renders runtimes, packages, issues and outcomes as the JSON values that results carry. Small
 * functions each build one object and are passed to array_of to make lists; larger ones combine
 * them, and runtime and package summaries share add_manifest_summary. Nothing is stored between
 * calls. The catalog and the resolved selection come from the caller and should describe the same
 * state of the store, since activity is worked out by comparing the two.
 */
#include "manager/result_json.hpp"

#include "manager/allowlist.hpp"
#include "manager/request_path.hpp"

namespace qor::manager {

namespace {

// Null when the runtime is supported, so "supportError" is present in both cases and agrees with
// "supported".
json::Value support_error_json(const Result<const AllowlistEntry*>& support) {
  return support ? json::Value() : json::Value(support.error().message);
}

// Keeps the order of the items and gives an empty array for none. The render argument may be a
// function or a lambda.
json::Array array_of(const auto& items, auto render) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(render(item));
  return out;
}

// The members a runtime entry and a package summary share.
void add_manifest_summary(json::Object& o, const formats::RuntimeManifest& m) {
  o.push_back("dependencies", capability_list_json(m.dependencies));
  o.push_back("entryPoints", array_of(m.entry_points, entry_point_json));
  // Files and licences are given as counts; package_summary_json adds the licence records itself.
  o.push_back("fileCount", json::Value(m.files.size()));
  o.push_back("installedBytes", json::Value(m.installed_bytes));
  o.push_back("licenseCount", json::Value(m.licenses.size()));
  o.push_back("provides", capability_list_json(m.provides));
  o.push_back("pythonAbi", m.python_abi);
  o.push_back("runtimeId", m.runtime_id);
  o.push_back("runtimeVersion", m.runtime_version);
  o.push_back("target", target_json(m.target));
}

}  // namespace

json::Value capability_list_json(const std::vector<formats::Capability>& capabilities) {
  return array_of(capabilities, [](const formats::Capability& c) {
    json::Object o;
    o.push_back("id", c.id);
    o.push_back("version", c.version);
    return json::Value(std::move(o));
  });
}

json::Value target_json(const formats::Target& target) {
  json::Object o;
  o.push_back("accelerator", target.accelerator);
  o.push_back("cpu", target.cpu);
  o.push_back("deviceFamilies", array_of(target.device_families, [](const std::string& f) { return json::Value(f); }));
  o.push_back("os", target.os);
  return o;
}

json::Value entry_point_json(const formats::EntryPoint& entry_point) {
  json::Object o;
  o.push_back("environment", entry_point.environment);
  o.push_back("id", entry_point.id);
  o.push_back("kind", entry_point.kind);
  o.push_back("path", entry_point.path);
  return o;
}

json::Value license_record_json(const formats::LicenseRecord& license) {
  json::Object o;
  o.push_back("component", license.component);
  o.push_back("file", license.file);
  o.push_back("name", license.name);
  o.push_back("sourceUrl", license.source_url);
  return o;
}

json::Value issue_entry_json(const store::CatalogIssue& issue) {
  json::Object o;
  o.push_back("message", issue.message);
  // A file name need not be UTF-8, but JSON text must be, so the path shown may differ from the
  // real one.
  o.push_back("path", display_path(issue.path));
  return o;
}

json::Array issue_entries_json(const std::vector<store::CatalogIssue>& issues) {
  return array_of(issues, issue_entry_json);
}

json::Value runtime_entry_json(const store::CatalogEntry& entry, bool active, std::uint64_t selected_capabilities) {
  // A failed check does not stop the listing: the entry is still built, with the reason in it.
  auto support = check_manager_allowlist(entry.manifest);
  json::Object o;
  add_manifest_summary(o, entry.manifest);
  o.push_back("active", active);
  o.push_back("deploymentPath", display_path(entry.deployment_path));
  o.push_back("manifestSha256", entry.manifest_sha256);
  o.push_back("selectedCapabilities", json::Value(selected_capabilities));
  o.push_back("supportError", support_error_json(support));
  o.push_back("supported", support.has_value());
  return o;
}

json::Array runtime_entries_json(const store::VerifiedCatalog& catalog, const store::ResolvedSelections* current) {
  json::Array out;
  out.reserve(catalog.entries.size());
  for (const auto& [sha, entry] : catalog.entries) {
    std::uint64_t count = 0;
    if (current) {
      // Counts the provided capabilities whose selection is this runtime. If it provides three and
      // the selection names it for two and another runtime for the third, the count is 2 and the
      // entry is active.
      for (const formats::Capability& c : entry.manifest.provides) {
        const store::CatalogEntry* selected = store::find_selection(*current, c.id, c.version);
        // Another runtime may provide the same id and version, so finding a selection is not
        // enough: its digest must match too.
        if (selected && selected->manifest_sha256 == sha) ++count;
      }
    }
    out.push_back(runtime_entry_json(entry, count > 0, count));
  }
  return out;
}

json::Value catalog_json(const store::VerifiedCatalog& catalog, const store::ResolvedSelections* current,
                         json::Array issues, const std::optional<std::string>& registry_error) {
  json::Object o;
  o.push_back("catalogComplete", catalog.complete);
  o.push_back("issues", std::move(issues));
  // The registry error and generation are written as null rather than left out, so the object has
  // the same members in every case.
  o.push_back("registryError", registry_error ? json::Value(*registry_error) : json::Value());
  o.push_back("registryGeneration", current ? json::Value(current->generation) : json::Value());
  o.push_back("runtimes", runtime_entries_json(catalog, current));
  return o;
}

json::Value package_summary_json(const formats::AuthenticatedManifest& package) {
  json::Object o;
  add_manifest_summary(o, package.manifest);
  o.push_back("licenses", array_of(package.manifest.licenses, license_record_json));
  o.push_back("manifestSha256", package.manifest_sha256);
  o.push_back("publisherKeyId", package.manifest.publisher_key_id);
  return o;
}

json::Value activation_result_json(const store::ActivationOutcome& outcome) {
  json::Object o;
  o.push_back("disposition", outcome.unchanged ? "alreadyActive" : "activated");
  o.push_back("generation", json::Value(outcome.generation()));
  o.push_back("selectionCount", json::Value(outcome.selection_count()));
  return o;
}

Result<json::Value> installation_entry_json(const store::PublicationOutcome& outcome,
                                            const store::VerifiedCatalog& catalog) {
  // The summary comes from the catalog, not from the outcome, so the catalog must be built after
  // the publication; an older one would lack a newly installed runtime and end in the error below.
  const store::CatalogEntry* entry = store::catalog_entry_for_manifest(catalog, outcome.manifest_sha256);
  if (!entry) return fail(invalid_request("installed baseline runtime disappeared"));
  json::Object o;
  o.push_back("disposition", std::string(outcome.disposition()));
  o.push_back("objectsCreated", json::Value(outcome.objects_created));
  o.push_back("objectsReused", json::Value(outcome.objects_reused));
  // Active and the full count are stated, not looked up in a selection, so this fits only a
  // runtime whose capabilities have all been selected. One that provides three reports
  // selectedCapabilities 3.
  o.push_back("runtime", runtime_entry_json(*entry, true, entry->manifest.provides.size()));
  return json::Value(std::move(o));
}

}  // namespace qor::manager
