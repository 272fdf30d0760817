/*
 * Joins the system catalog and the writable store's catalog into one, and judges whether a manager
 * run ended in a result. Both catalogs are checked before anything is merged, and the first failed
 * check refuses the whole merge. System runtimes come first, then the writable ones whose id is
 * not in the baseline, so a pinned runtime cannot be replaced from the writable store.
 */
#include "broker/catalog_merge.hpp"

#include <cstdint>
#include <string>

#include "core/text.hpp"

namespace qor::broker {
namespace {

Error refused(std::string text) { return broker_failure(std::move(text)); }

// A registry error that is a string must be blank; anything else passes.
bool registry_is_sound(const json::Value& catalog) {
  const json::Value* error = catalog.find("registryError");
  const std::string* text = error ? error->if_string() : nullptr;
  return !text || is_blank(*text);
}

// A missing "issues" member, or one that is not an array, counts as having issues.
bool has_no_issues(const json::Value& catalog) {
  const json::Value* issues = catalog.find("issues");
  return issues && issues->if_array() && issues->if_array()->empty();
}

// A generation that is missing or not an unsigned number counts as 0.
std::uint64_t generation_of(const json::Value& catalog) {
  const json::Value* generation = catalog.find("registryGeneration");
  const std::uint64_t* value = generation ? generation->if_unsigned() : nullptr;
  return value ? *value : 0;
}

bool reuses_baseline_id(const json::Value& entry, const std::vector<BundledRuntimePackage>& baseline) {
  const json::Value* id = entry.find("runtimeId");
  const std::string* text = id ? id->if_string() : nullptr;
  // An entry without a string id matches no baseline package, so the merge keeps it.
  if (!text) return false;
  for (const BundledRuntimePackage& package : baseline) {
    if (package.runtime_id == *text) return true;
  }
  return false;
}

}  // namespace

Result<json::Value> merge_runtime_catalogs(const json::Value& system, const json::Value& writable,
                                           const std::vector<BundledRuntimePackage>& baseline) {
  if (!catalog_holds_bundled_set(baseline, system)) {
    return fail(refused("the mounted system runtime catalog does not match the pinned baseline"));
  }
  if (!writable.is_object()) return fail(refused("optional runtime catalog is not an object"));
  const json::Value* complete = writable.find("catalogComplete");
  if (!complete || !complete->if_bool() || !*complete->if_bool()) {
    return fail(refused("optional runtime catalog is incomplete"));
  }
  if (!registry_is_sound(system)) return fail(refused("system runtime registry is damaged"));
  if (!has_no_issues(writable)) return fail(refused("optional runtime catalog contains unresolved issues"));
  if (!registry_is_sound(writable)) return fail(refused("optional runtime registry is damaged"));

  json::Array runtimes = *system.find("runtimes")->if_array();
  const json::Value* optional = writable.find("runtimes");
  if (!optional || !optional->if_array()) return fail(refused("optional runtimes are missing"));
  for (const json::Value& entry : *optional->if_array()) {
    if (!reuses_baseline_id(entry, baseline)) runtimes.push_back(entry);
  }
  // Counted after baseline duplicates were dropped, so those do not use up the limit.
  if (runtimes.size() > kMaxMergedRuntimes) return fail(refused("merged runtime catalog exceeded its safety limit"));

  // The system generation fills the upper 32 bits and the writable one the lower, so a change in
  // either shows: system 2 and writable 5 give 8589934597. Only the low 32 bits of each survive.
  const std::uint64_t generation = (generation_of(system) << 32) | (generation_of(writable) & 0xffffffffu);
  // Starts from the writable catalog, so members not overwritten below keep its values. It was
  // checked to be an object above, which makes the dereference on the next line valid.
  json::Value merged = writable;
  json::Object& members = *merged.if_object();
  members.insert_or_assign("catalogComplete", true);
  members.insert_or_assign("issues", json::Array{});
  members.insert_or_assign("registryError", nullptr);
  members.insert_or_assign("registryGeneration", generation);
  members.insert_or_assign("runtimes", std::move(runtimes));
  return merged;
}

Status check_terminal_result(const std::vector<BrokerMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const json::Value* type = it->payload.find("type");
    if (type && type->if_string()) {
      if (*type->if_string() == "result") return {};
      // The last message with a string type decides alone: a "result" followed by an "error"
      // fails, while later messages without a string type are skipped. An empty list fails too.
      break;
    }
  }
  return fail(refused("runtime manager rejected the broker operation"));
}

}  // namespace qor::broker
