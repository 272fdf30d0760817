/*
 * Replaces trust in the front end's LoRA choices with records built from the installed packages.
 * resolve_lora_selections settles the cases that need no work, reads the model's contract once and
 * passes each selection to resolve_selection. That function checks the selection's shape, then the
 * installation, then the rank and strength limits, and builds the record from the verified
 * manifest. Records gather in a local array and are appended to the request at the end, so a
 * failure midway leaves the object as it was.
 */
#include "app/studio/lora_selection.hpp"

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <utility>

namespace qor::app::studio {
namespace {

constexpr std::array<std::string_view, 4> kSelectionMembers = {"installationId", "loraId", "scale", "useTrigger"};

// Four members with all four distinct names present leave no room for an extra or repeated one.
// Later code relies on this when it dereferences find() without a null test.
bool has_exactly_selection_members(const json::Object& selection) {
  if (selection.size() != kSelectionMembers.size()) return false;
  for (std::string_view name : kSelectionMembers) {
    if (!selection.contains(name)) return false;
  }
  return true;
}

// Requires that has_exactly_selection_members has passed, since the member is dereferenced
// unchecked.
Result<std::string> selection_identity(const json::Object& selection, std::string_view member,
                                        std::string_view not_a_string) {
  const std::string* text = selection.find(member)->if_string();
  if (!text) return fail(std::string(not_a_string));
  QOR_CHECK(validate_lora_identity(*text));
  return *text;
}

// Package facts come from `verified`, the manifest checked against the files on disk; `found`
// supplies only the package file name.
json::Value resolved_lora_json(const std::string& installation_id, const ManagedLora& found, const Manifest& verified,
                               const CompatibleModel& binding, std::string manifest_sha256, double scale,
                               bool use_trigger) {
  json::Array triggers(verified.triggers.begin(), verified.triggers.end());

  json::Object record;
  record.push_back("installationId", installation_id);
  record.push_back("loraId", verified.lora_id);
  record.push_back("loraVersion", verified.lora_version);
  record.push_back("displayName", verified.display_name);
  record.push_back("publisherKeyId", verified.publisher_key_id);
  record.push_back("packageFileName",
                   found.package_file_name ? json::Value(*found.package_file_name) : json::Value(nullptr));
  record.push_back("manifestSha256", std::move(manifest_sha256));
  record.push_back("compatibleModel", binding.to_json_value());
  record.push_back("runtime", verified.runtime.to_json_value());
  record.push_back("triggers", std::move(triggers));
  record.push_back("rankClass", verified.rank_class);
  // Always a float, so an integer strength of 1 reaches the engine as 1.0.
  record.push_back("scale", scale);
  record.push_back("useTrigger", use_trigger);
  record.push_back("factorCount", static_cast<std::uint64_t>(verified.factors.size()));
  return record;
}

// Both ends are included, and a NaN value is never within.
bool within(double value, double minimum, double maximum) { return minimum <= value && value <= maximum; }

// One selection, checked in order against the contract and the installation on disk.
Result<json::Value> resolve_selection(const json::Value& element, const ImageModelLoraContract& contract,
                                      const LoraLibrary& library, std::set<std::string>& seen) {
  const json::Object* selection = element.if_object();
  if (!selection) return fail("The LoRA selection is invalid.");
  if (!has_exactly_selection_members(*selection)) return fail("The LoRA selection contains unsupported fields.");
  QOR_TRY(std::string installation_id,
          selection_identity(*selection, "installationId", "The LoRA selection has an invalid installation identifier."));
  QOR_TRY(std::string lora_id, selection_identity(*selection, "loraId", "The LoRA selection has an invalid identifier."));
  // Keyed by installation, not by LoRA id, and `seen` is shared by all selections of one call.
  if (!seen.insert(installation_id).second) return fail("Select each installed LoRA only once.");
  std::optional<double> scale = selection->find("scale")->as_double();
  if (!scale || !std::isfinite(*scale)) return fail("The LoRA strength is invalid.");
  const bool* use_trigger = selection->find("useTrigger")->if_bool();
  if (!use_trigger) return fail("Choose whether to use the LoRA trigger.");

  QOR_TRY(ManagedLora found, library.find_managed_lora(installation_id));
  // Ties the id the front end sent to the package now installed under that installation id, so a
  // stale choice is refused.
  if (found.manifest.lora_id != lora_id) return fail("The selected LoRA no longer matches its installed package.");
  // This first check uses the receipt's manifest, so an incompatible LoRA is refused before its
  // payload files are hashed.
  QOR_CHECK(check_lora_model_compatibility(library, found.manifest, contract));
  QOR_TRY(Manifest verified, library.inspect_installed_lora_manifest(found.directory));
  // Asked again with the verified manifest, because the binding written into the record must come
  // from that one.
  QOR_TRY(CompatibleModel binding, library.check_lora_model_interface(verified, contract));
  QOR_TRY(std::string manifest_sha256, library.installed_lora_manifest_sha256(found.directory));

  // The strength must fit both ranges: with a contract range of 0 to 2 and a LoRA range of 0.5 to
  // 1, a strength of 1.5 passes the first and fails the second.
  if (!contract.rank_classes.contains(verified.rank_class) ||
      !within(*scale, contract.scale_minimum, contract.scale_maximum) ||
      !within(*scale, verified.scale.minimum, verified.scale.maximum)) {
    return fail(verified.display_name + " is outside this model's physically validated LoRA contract.");
  }
  return resolved_lora_json(installation_id, found, verified, binding, std::move(manifest_sha256), *scale,
                            *use_trigger);
}

}  // namespace

Status resolve_lora_selections(std::string_view model_id, json::Object& object, const json::Value& registry,
                               const LoraLibrary& library) {
  if (object.empty()) return {};
  // Tested before `loras` is looked at, so a supplied record is refused even when nothing is
  // selected.
  if (object.contains("_resolvedLoras")) return fail("LoRA runtime records may be supplied only by the native app.");
  const json::Value* loras = object.find("loras");
  // A missing or null `loras`, like the empty array below, succeeds without reading the registry
  // or changing the object.
  if (!loras || loras->is_null()) return {};
  const json::Array* selections = loras->if_array();
  if (!selections) return fail("The LoRA selection is invalid.");
  if (selections->empty()) return {};

  QOR_TRY(ImageModelLoraContract contract, image_model_lora_contract(registry, model_id));
  // Counted before the loop, so too many selections fail without any library call.
  if (selections->size() > contract.maximum_selected) return fail("Select only one LoRA for this model.");

  json::Array records;
  std::set<std::string> seen;
  for (const json::Value& element : *selections) {
    QOR_TRY(json::Value record, resolve_selection(element, contract, library, seen));
    records.push_back(std::move(record));
  }

  // An existing authoredPrompt is kept whatever its type. Otherwise the prompt is copied, or an
  // empty string is stored when it is missing or not a string.
  if (!object.contains("authoredPrompt")) {
    const json::Value* prompt = object.find("prompt");
    const std::string* text = prompt ? prompt->if_string() : nullptr;
    object.push_back("authoredPrompt", text ? *text : std::string());
  }
  // Appended only now because `selections` points into this same object, and the loop has finished
  // with it.
  object.push_back("_resolvedLoras", std::move(records));
  return {};
}

}  // namespace qor::app::studio
