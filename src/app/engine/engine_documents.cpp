/*
 * Checks the engine's JSON replies strictly before runtime files may be changed, and answers a
 * missing or wrongly typed field with a sentence of its own. The model registry is reduced to the
 * list of runtimes in use, while the status document yields only a pass or a refusal.
 * guard_runtime_change puts a status probe and a port test in front of the status check, for
 * callers that hold a contact rather than a document. No state is kept between calls.
 */
#include "app/engine/engine_documents.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "app/engine/engine_status.hpp"

namespace qor::app::engine {
namespace {

// The ranges are spelled out because std::isalnum depends on the locale and is undefined for
// negative char values, which bytes outside ASCII can be.
bool is_requirement_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

bool is_one_of(std::string_view text, std::span<const std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// Two lists, because "idle" describes a queue but not a finished item. Both name what is
// permitted, so a state unknown to this code counts as busy.
constexpr std::array<std::string_view, 4> kIdleQueueStates = {"idle", "failed", "complete", "cancelled"};
constexpr std::array<std::string_view, 3> kFinishedItemStates = {"failed", "complete", "cancelled"};

std::string port_text(const EngineContact& contact) { return std::to_string(contact.port); }

}  // namespace

Status check_requirement_text(std::string_view text, std::string_view label) {
  // The length is tested before the scan, so an oversized text is refused without being read
  // through: 128 bytes can pass, 129 cannot.
  if (text.empty() || text.size() > kMaxRequirementText || !std::all_of(text.begin(), text.end(), is_requirement_char)) {
    return fail("The engine returned an invalid runtime " + std::string(label) + ".");
  }
  return {};
}

Result<RuntimeRequirement> parse_engine_runtime_requirement(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (!object) return fail("The engine returned an invalid runtime requirement.");
  const json::Value* id = object->find("id");
  const json::Value* version = object->find("version");
  // A size of two together with both lookups rules out further members: an object with id, version
  // and note has three and is refused.
  if (object->size() != 2 || !id || !version) return fail("The engine runtime requirement has unexpected fields.");
  if (!id->if_string()) return fail("The engine runtime requirement ID is missing.");
  if (!version->if_string()) return fail("The engine runtime requirement version is missing.");
  QOR_CHECK(check_requirement_text(*id->if_string(), "requirement ID"));
  QOR_CHECK(check_requirement_text(*version->if_string(), "requirement version"));
  return RuntimeRequirement{*id->if_string(), *version->if_string()};
}

Result<json::Value> parse_engine_model_registry(const json::Value& registry) {
  const json::Value* models = registry.find("models");
  if (!models || !models->if_object()) return fail("The engine returned an invalid model registry.");
  // Tested before the pointers are reserved and sorted, which bounds that work: 4096 models pass,
  // 4097 are refused.
  if (models->if_object()->size() > kMaxRegistryModels) return fail("The engine model registry exceeded its safety limit.");

  // Pointers are sorted instead of members, so the registry stays unchanged and must outlive this
  // vector. With a fixed order, the first error reported does not depend on how the engine ordered
  // its records.
  std::vector<const json::Member*> records;
  records.reserve(models->if_object()->size());
  for (const json::Member& member : *models->if_object()) records.push_back(&member);
  std::stable_sort(records.begin(), records.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });

  // The set removes duplicates and sorts by the struct's defaulted comparison. Versions compare as
  // text, so "1.10" comes before "1.9".
  std::set<RuntimeRequirement> needed;
  for (const json::Member* record : records) {
    const json::Value& model = record->value;
    if (!model.is_object()) return fail("The engine returned an invalid model record.");
    const json::Value* installed = model.find("installed");
    if (!installed || !installed->if_bool()) return fail("The engine model record is missing its installed state.");
    const json::Value* capability = model.find("runtimeCapability");
    if (!capability) return fail("The engine model record is missing its runtime requirement.");
    // A null capability means the model names no runtime of its own, yet its dependencies still
    // count; a missing member was refused above.
    std::optional<RuntimeRequirement> requirement;
    if (!capability->is_null()) {
      QOR_TRY(requirement, parse_engine_runtime_requirement(*capability));
    }
    const json::Value* dependencies = model.find("runtimeDependencies");
    if (!dependencies || !dependencies->if_array()) {
      return fail("The engine model record is missing its runtime dependencies.");
    }
    if (dependencies->if_array()->size() > kMaxRuntimeDependencies) {
      return fail("The engine model runtime dependency list exceeded its safety limit.");
    }
    std::vector<RuntimeRequirement> parsed;
    for (const json::Value& dependency : *dependencies->if_array()) {
      QOR_TRY(RuntimeRequirement one, parse_engine_runtime_requirement(dependency));
      parsed.push_back(std::move(one));
    }
    // The skip comes after the checks, so a malformed record fails the whole registry even when
    // its model is not installed. For example, an installed model that requires a 1 and depends on
    // a 1 and b 2 adds two entries, and an uninstalled one adds none.
    if (!*installed->if_bool()) continue;
    if (requirement) needed.insert(std::move(*requirement));
    needed.insert(parsed.begin(), parsed.end());
  }

  json::Array protected_capabilities;
  protected_capabilities.reserve(needed.size());
  for (const RuntimeRequirement& requirement : needed) {
    json::Object entry;
    entry.push_back("id", json::Value(requirement.id));
    entry.push_back("version", json::Value(requirement.version));
    protected_capabilities.emplace_back(std::move(entry));
  }
  return json::Value(std::move(protected_capabilities));
}

Status check_engine_idle_for_runtime_change(const json::Value& status) {
  if (!status.is_object()) return fail("The engine returned an invalid generation status.");
  const json::Value* state = status.find("status");
  if (!state || !state->if_string()) return fail("The engine generation status is missing.");
  if (!is_one_of(*state->if_string(), kIdleQueueStates)) {
    return fail("Runtime changes require an idle generation queue. Current status: " + *state->if_string() + ".");
  }
  // The queue state alone does not settle it: "cancelled" with workerActive true is still refused.
  const json::Value* worker = status.find("workerActive");
  if (!worker || !worker->if_bool()) return fail("The engine worker status is missing.");
  if (*worker->if_bool()) return fail("Runtime changes require the generation worker to stop.");
  const json::Value* items = status.find("queueItems");
  if (!items || !items->if_array()) return fail("The engine queue status is missing.");
  // An empty array passes; a single item still waiting or running refuses the change.
  for (const json::Value& item : *items->if_array()) {
    const json::Value* item_status = item.find("status");
    if (!item_status || !item_status->if_string()) return fail("The engine returned an invalid queued model status.");
    if (!is_one_of(*item_status->if_string(), kFinishedItemStates)) {
      return fail("Runtime changes require every queued model to finish or be cancelled.");
    }
  }
  return {};
}

Status guard_runtime_change(const EngineContact& contact) {
  StatusProbe probe = fetch_engine_status(contact);
  // Tested after the probe, so an engine that starts listening in between is still noticed. The
  // value matters only when the probe went unanswered.
  const bool port_accepts = engine_port_accepts(contact.port);
  if (!probe.answered()) {
    if (port_accepts) {
      return fail("Port " + port_text(contact) +
                  " is active but the authenticated app engine could not be inspected. Runtime files remain unchanged.");
    }
    return {};
  }
  // Another user's listener counts as another application: nothing was sent to it.
  if (probe.foreign()) {
    return fail("Port " + port_text(contact) + " is used by another application, so runtime files cannot be changed.");
  }
  // The two tests above leave only an answered probe of this application's engine, which is what
  // makes the dereference valid.
  return check_engine_idle_for_runtime_change(*probe.status);
}

}  // namespace qor::app::engine
