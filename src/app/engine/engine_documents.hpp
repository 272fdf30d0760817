#pragma once
// What the runtime client reads of the engine before it changes runtime files: the runtimes that
// installed models still need (from the model registry, GET /api/models), whether the generation
// queue is idle enough (from the status document), and the guard that probes the port first.
#include <string>
#include <string_view>

#include "app/engine/engine_probe.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::engine {

inline constexpr std::size_t kMaxRegistryModels = 4096;
inline constexpr std::size_t kMaxRuntimeDependencies = 16;
inline constexpr std::size_t kMaxRequirementText = 128;

// A runtime a model needs: exactly the members `id` and `version`.
struct RuntimeRequirement {
  std::string id;
  std::string version;
  auto operator<=>(const RuntimeRequirement&) const = default;
};

// 1 to 128 characters from A-Z, a-z, 0-9, "+", "-", ".", "_"; otherwise "The engine returned an
// invalid runtime <label>." (label: "requirement ID" or "requirement version").
Status check_requirement_text(std::string_view text, std::string_view label);

Result<RuntimeRequirement> parse_engine_runtime_requirement(const json::Value& value);

// The runtimes installed models need (their requirement and dependencies), without duplicates,
// ordered by id then version, as an array of {id, version}. Every record is checked, installed
// or not, in ascending key order.
Result<json::Value> parse_engine_model_registry(const json::Value& registry);

// Stricter than the supervisor's idle test: `workerActive` must be present and false.
Status check_engine_idle_for_runtime_change(const json::Value& status);

// Probes the status, then the port. No engine and a free port pass; an answering port without an
// inspectable status, another application, or a busy queue refuse.
Status guard_runtime_change(const EngineContact& contact);

}  // namespace qor::app::engine
