/*
 * Finds a capability's interpreter in the launch catalog, and writes and compares the selection
 * identity. encode_runtime_selection turns the catalog into text; engine_selection_matches holds a
 * status document against the same catalog, looking at the fingerprint and the registry generation
 * but not at the other members.
 */
#include "app/engine/runtime_catalog.hpp"

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace qor::app::engine {

std::optional<std::filesystem::path> find_capability_provider(const RuntimeLaunchCatalog& catalog,
                                                              std::string_view capability) {
  // The whole key must match: "x" looks for "x@1", and a provider listed as "x@2" is not found.
  auto it = catalog.providers.find(std::string(capability) + "@1");
  if (it == catalog.providers.end()) return std::nullopt;
  return it->second;
}

Result<std::string> encode_runtime_selection(const RuntimeLaunchCatalog& catalog) {
  json::Object capabilities;
  for (const auto& [key, path] : catalog.providers) {
    // JSON text must be UTF-8.
    capabilities.push_back(key, json::Value(lossy_utf8(path.string())));
  }
  json::Object identity;
  identity.push_back("capabilities", json::Value(std::move(capabilities)));
  identity.push_back("fingerprint", json::Value(catalog.fingerprint));
  identity.push_back("format", json::Value("qor-runtime-selection"));
  identity.push_back("formatVersion", json::Value(2));
  // Written as null rather than left out, because engine_selection_matches treats a missing member
  // as a mismatch even when the catalog has no generation.
  identity.push_back("registryGeneration",
                     catalog.registry_generation ? json::Value(*catalog.registry_generation) : json::Value());
  identity.push_back("schedulerFingerprint", json::Value(catalog.scheduler_fingerprint));
  return json::to_compact(json::Value(std::move(identity)), json::KeyOrder::sorted);
}

bool engine_selection_matches(const RuntimeLaunchCatalog& catalog, const json::Value& status) {
  const json::Value* selection = status.find("runtimeSelection");
  const json::Object* object = selection ? selection->if_object() : nullptr;
  if (!object || object->empty()) return false;
  const json::Value* fingerprint = object->find("fingerprint");
  const std::string* text = fingerprint ? fingerprint->if_string() : nullptr;
  if (!text || *text != catalog.fingerprint) return false;
  const json::Value* generation = object->find("registryGeneration");
  if (!generation) return false;
  if (!catalog.registry_generation) return generation->is_null();
  // With generation 7 in the catalog, a reported null or the string "7" yields no number here and
  // does not match.
  const std::uint64_t* n = generation->if_unsigned();
  return n && *n == *catalog.registry_generation;
}

}  // namespace qor::app::engine
