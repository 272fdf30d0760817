/*
 * Turns the strings describing a host into a HostIdentity, or into the error of the first check
 * that fails. Lists become ordered sets, so hosts that name the same accelerators in a different
 * order compare equal.
 */
#include "store/host_identity.hpp"

#include <utility>

namespace qor::store {

Result<std::set<std::string>> validate_host_identity_list(const std::vector<std::string>& entries,
                                                          std::string_view label) {
  // Counts entries before duplicates are looked for: 33 copies of one name fail on the count, 32
  // as a duplicate.
  if (entries.empty() || entries.size() > kMaxHostIdentityList) {
    return fail(std::string(label) + " count must be between 1 and " + std::to_string(kMaxHostIdentityList));
  }
  std::set<std::string> out;
  for (const auto& entry : entries) {
    QOR_CHECK(validate_host_identifier(entry, label));
    // A repeat is refused, not merged: a, b, a fails at the third entry.
    if (!out.insert(entry).second) return fail("duplicate " + std::string(label) + ": " + entry);
  }
  return out;
}

Result<HostIdentity> HostIdentity::from_target(std::string os, std::string cpu,
                                               std::vector<std::string> accelerators, std::string device_family,
                                               std::vector<std::string> python_abis) {
  QOR_CHECK(validate_host_identifier(os, "host OS"));
  QOR_CHECK(validate_host_identifier(cpu, "host CPU"));
  QOR_CHECK(validate_host_identifier(device_family, "host device family"));
  QOR_TRY(std::set<std::string> accelerator_set, validate_host_identity_list(accelerators, "host accelerator"));
  QOR_TRY(std::set<std::string> abi_set, validate_host_identity_list(python_abis, "host Python ABI"));
  // Follows the member order, with the device family before the accelerators, unlike the
  // parameters; swapped strings would still compile.
  return HostIdentity{std::move(os), std::move(cpu), std::move(device_family), std::move(accelerator_set),
                      std::move(abi_set)};
}

}  // namespace qor::store
