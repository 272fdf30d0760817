#pragma once
// What an engine launch needs of the runtime client: the checked view of the active runtimes
// (the runtime launch catalog), where it comes from, and the selection identity the engine is
// started with and reports back in its status document.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::engine {

// The fingerprint of a selection without any active runtime.
inline constexpr std::string_view kNoExternalRuntime = "no-external-runtime-v1";

struct RuntimeLaunchCatalog {
  std::optional<std::uint64_t> registry_generation;
  std::string fingerprint = std::string(kNoExternalRuntime);
  std::string scheduler_fingerprint;
  // "<capability id>@<version>" -> the providing runtime's signed entry point (its interpreter).
  std::map<std::string, std::filesystem::path> providers;
};

// Where the supervisor takes the catalog from, once per launch attempt. Blocking.
class RuntimeCatalogSource {
 public:
  virtual ~RuntimeCatalogSource() = default;
  // The catalog, or an error text that the launch passes on unchanged.
  virtual Result<RuntimeLaunchCatalog> load_runtime_launch_catalog() = 0;
};

// The development source until the runtime client provides the real one: no runtime is active,
// so every launch falls back to the interpreter in the resource runtime folder.
class EmptyRuntimeCatalog final : public RuntimeCatalogSource {
 public:
  Result<RuntimeLaunchCatalog> load_runtime_launch_catalog() override { return RuntimeLaunchCatalog{}; }
};

// The entry point of the active runtime that provides capability at version "1", or none.
std::optional<std::filesystem::path> find_capability_provider(const RuntimeLaunchCatalog& catalog,
                                                              std::string_view capability);

// The selection identity as one line of compact JSON, keys sorted: "capabilities" (provider key ->
// entry-point path), "fingerprint", "format" "qor-runtime-selection", "formatVersion" 2,
// "registryGeneration" (null when none) and "schedulerFingerprint".
Result<std::string> encode_runtime_selection(const RuntimeLaunchCatalog& catalog);

// True when the status document's `runtimeSelection` is a non-empty object whose `fingerprint`
// equals the catalog's byte for byte and whose `registryGeneration` is the catalog's generation as
// an unsigned integer (present and null when the catalog has none).
bool engine_selection_matches(const RuntimeLaunchCatalog& catalog, const json::Value& status);

}  // namespace qor::app::engine
