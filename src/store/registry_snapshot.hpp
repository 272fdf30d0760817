#pragma once
// One generation of the registry: the host target and, for each capability, the manifest digest of
// the runtime selected to provide it. A snapshot has exactly one byte form: the decoder accepts
// only bytes that the encoder would write for what they hold.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/registry_error.hpp"

namespace qor::store {

inline constexpr std::string_view kRegistryFormat = "qorruntime-registry";
inline constexpr std::uint32_t kRegistryFormatVersion = 1;
inline constexpr std::size_t kMaxRegistrySelections = 4096;
inline constexpr std::size_t kMaxRegistrySnapshotBytes = 1048576;
inline constexpr std::size_t kMaxRegistryIdentifierBytes = 128;

// The host a snapshot was made for.
struct HostIdentityRecord {
  std::string os;
  std::string cpu;
  std::string device_family;
  bool operator==(const HostIdentityRecord&) const = default;
};

struct SelectionRecord {
  std::string capability_id;
  std::string capability_version;
  std::string runtime_manifest_sha256;
  bool operator==(const SelectionRecord&) const = default;
};

struct Snapshot {
  std::string format;
  std::uint32_t format_version = 0;
  std::uint64_t generation = 0;
  HostIdentityRecord target;
  std::vector<SelectionRecord> selections;
  bool operator==(const Snapshot&) const = default;
};

// A capability: an identifier and a version, ordered by the identifier's bytes, then the version's.
struct CapabilityKey {
  std::string id;
  std::string version;
  auto operator<=>(const CapabilityKey&) const = default;
  std::string shown() const { return id + "@" + version; }
};

// Capability -> manifest digest of the runtime selected for it; iterates in canonical order.
using SelectionMap = std::map<CapabilityKey, std::string>;

// "invalid {name}: {value}" unless value is 1 to 128 bytes of a-z, 0-9, ".", "_" and "-".
Status check_registry_identifier(std::string_view value, std::string_view name);

// The three target fields are registry identifiers.
Status check_snapshot_target(const HostIdentityRecord& target);

// The structural rules: format, version and generation, target, selection count, each selection's
// fields, then canonical order.
Status validate_snapshot_structure(const Snapshot& snapshot);

Result<std::string> encode_registry_snapshot(const Snapshot& snapshot);
Result<Snapshot> decode_registry_snapshot(std::string_view bytes);

// The selection map of a snapshot that planning starts from; generation 0 is the synthetic empty
// snapshot and must hold no selection.
Result<SelectionMap> validate_registry_snapshot(const Snapshot& snapshot);

// The snapshot of a selection map, in map order. Validates nothing: committing it does.
Snapshot build_registry_snapshot(std::uint64_t generation, HostIdentityRecord target, SelectionMap selections);

// What stands for a journal without commits: generation 0, the host target, no selections.
Snapshot synthetic_empty_snapshot(HostIdentityRecord target);

Result<std::uint64_t> next_registry_generation(std::uint64_t generation);

}  // namespace qor::store
