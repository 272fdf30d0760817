#pragma once
// The runtimes this manager accepts, compiled in: each entry fixes a runtime's identity and
// versions, its target and Python ABI, its one entry point, its exact capability lists, and how
// the health gate probes it. A signed runtime outside the table is refused.
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/runtime/runtime_manifest.hpp"
#include "manager/manager_error.hpp"

namespace qor::manager {

// What the stack report of a probed runtime must say, key by key.
struct StackHealthContract {
  std::string_view python;
  std::string_view machine;
  std::string_view onnxruntime;
  std::string_view onnxruntime_qnn;
  std::string_view qnn_htp_dll;
};

namespace probe {
// The runtime's Python imports the modules, in this order.
struct ImportModules {
  std::span<const std::string_view> modules;
};
// The runtime's Python runs the stack report over the modules; the report must equal the contract.
struct StackReport {
  std::span<const std::string_view> modules;
  StackHealthContract contract;
};
// The entry runs with "--self-test" and reports its video codec.
struct SelfTest {};
// The entry runs with "--version" and reports an arm64 build.
struct Version {};
}  // namespace probe

using HealthProbe = std::variant<probe::ImportModules, probe::StackReport, probe::SelfTest, probe::Version>;

struct AllowedCapability {
  std::string_view id;
  std::string_view version;
};

struct AllowedEntryPoint {
  std::string_view id;
  std::string_view kind;
  std::string_view path;
  std::string_view environment;
};

struct AllowlistEntry {
  std::string_view runtime_id;
  std::span<const std::string_view> versions;  // every version this entry accepts
  HealthProbe probe;
  std::string_view accelerator;
  std::string_view python_abi;
  AllowedEntryPoint entry_point;
  std::span<const AllowedCapability> provides;
  std::span<const AllowedCapability> dependencies;
};

// Fixed for every entry.
inline constexpr std::string_view kAllowedOs = "windows";
inline constexpr std::string_view kAllowedCpu = "arm64";
inline constexpr std::string_view kAllowedDeviceFamily = "snapdragon-x2";

// The entry of the runtime at this version (compared byte for byte), or nullptr.
const AllowlistEntry* find_allowlist_entry(std::string_view runtime_id, std::string_view runtime_version);

// Same length and, position by position, the same id and version.
bool capability_lists_equal(const std::vector<formats::Capability>& manifest, std::span<const AllowedCapability> entry);

// The manifest's entry, or an unsupported-runtime error: not listed, then target or ABI, entry
// point, capabilities, in that order. Reads the manifest alone.
Result<const AllowlistEntry*> check_manager_allowlist(const formats::RuntimeManifest& manifest);

// True when the manifest passes check_manager_allowlist.
bool is_allowlisted(const formats::RuntimeManifest& manifest);

}  // namespace qor::manager
