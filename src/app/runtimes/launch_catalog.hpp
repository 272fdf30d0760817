#pragma once
// The runtime launch catalog: the broker's list of runtimes, checked against what this application
// allows, reduced to the active selection (registry generation, fingerprints) and the entry point
// that provides each capability. The engine is started from it and told its identity.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/runtime_catalog.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "platform/layout.hpp"

namespace qor::app::runtimes {

class RuntimeBrokerClient;
class RuntimeManagerLocation;

inline constexpr std::uint64_t kMaxEntryPointBytes = 16777216;
inline constexpr std::size_t kMaxCatalogRuntimes = 64;
inline constexpr std::size_t kMaxRuntimeCapabilities = 64;

// The one entry point an allowlisted runtime declares.
struct AllowlistedEntryPoint {
  std::string_view id;
  std::string_view kind;
  std::string_view path;
  std::string_view environment;
};

// Where deployments may lie: the writable store's, then the mounted runtime volume's.
struct RuntimeRoots {
  std::filesystem::path store;   // "<data root>/runtimes"
  std::filesystem::path volume;  // "<data root>/rv/r/runtimes"
};

RuntimeRoots runtime_roots(const platform::Layout& layout);

// The allowlisted entry point of runtime_id at runtime_version ("1.0.<d>" with an accepted digit),
// or none.
std::optional<AllowlistedEntryPoint> runtime_allowlist_entry(std::string_view runtime_id,
                                                             std::string_view runtime_version);

// The member's text: 1 to limit bytes without NUL; else "The runtime launch <member> is invalid.".
Result<std::string> required_catalog_string(const json::Object& object, std::string_view member, std::size_t limit);

// 64 characters of 0-9 and a-f; else "The runtime manifest identity is invalid.".
Status check_manifest_identity(std::string_view text);

// A regular file of 1 to 16 MiB, read without following a link at the path.
Status check_entry_point_file(const std::filesystem::path& path);

// The provider keys of the scheduler capabilities.
bool is_scheduler_capability(std::string_view key);

// True when deployment_path is absolute and lies at least two plain components below one of the
// roots ("/" separates components; empty and "." components are dropped first).
bool deployment_in_store(std::string_view deployment_path, const RuntimeRoots& roots);

// Checks a list result (or a baseline install's inventory) and builds the catalog.
Result<engine::RuntimeLaunchCatalog> parse_launch_catalog(const json::Value& result, const RuntimeRoots& roots);

// The catalog the engine launches read: a short internal "list" operation through the broker,
// refused while the runtime manager is unresolved or another runtime operation runs.
class BrokerLaunchCatalog final : public engine::RuntimeCatalogSource {
 public:
  BrokerLaunchCatalog(std::shared_ptr<const RuntimeManagerLocation> manager, std::shared_ptr<RuntimeBrokerClient> client,
                      RuntimeRoots roots);

  Result<engine::RuntimeLaunchCatalog> load_runtime_launch_catalog() override;

 private:
  std::shared_ptr<const RuntimeManagerLocation> manager_;
  std::shared_ptr<RuntimeBrokerClient> client_;
  RuntimeRoots roots_;
};

}  // namespace qor::app::runtimes
