#pragma once
// What the host offers, as the runtime manager states it in its request: the target every
// registry snapshot is made for, and what a runtime needs to run here.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/registry_error.hpp"
#include "store/registry_snapshot.hpp"

namespace qor::store {

inline constexpr std::size_t kMaxHostIdentityList = 32;

struct HostIdentity {
  std::string os;
  std::string cpu;
  std::string device_family;
  std::set<std::string> accelerators;  // ascending by bytes
  std::set<std::string> python_abis;   // ascending by bytes

  // Checks each value under the labels "host OS", "host CPU", "host device family",
  // "host accelerator" and "host Python ABI", in that order; the first broken rule is the error.
  static Result<HostIdentity> from_target(std::string os, std::string cpu, std::vector<std::string> accelerators,
                                          std::string device_family, std::vector<std::string> python_abis);

  // The part of the host that registry snapshots record.
  HostIdentityRecord record() const { return {os, cpu, device_family}; }
  bool operator==(const HostIdentity&) const = default;
};

// "invalid {label}: {value}" unless value is a registry identifier.
inline Status validate_host_identifier(std::string_view value, std::string_view label) {
  return check_registry_identifier(value, label);
}

// 1 to 32 registry identifiers without repetition ("{label} count must be between 1 and 32",
// "invalid {label}: {value}", "duplicate {label}: {value}"), as an ordered set.
Result<std::set<std::string>> validate_host_identity_list(const std::vector<std::string>& entries,
                                                          std::string_view label);

}  // namespace qor::store
