#pragma once
// What every operation of a run receives: the checked store root (store and registry both live
// below it), the trusted publishers in request order and the host identity.
#include <filesystem>
#include <string>
#include <vector>

#include "formats/runtime/armored.hpp"
#include "manager/health_gate.hpp"
#include "manager/manager_error.hpp"
#include "manager/request.hpp"
#include "store/host_identity.hpp"

namespace qor::manager {

inline constexpr std::size_t kMaxTrustedPublishers = 16;

struct ManagerContext {
  std::filesystem::path store_root;
  std::vector<formats::TrustedPublisher> trusted_publishers;
  store::HostIdentity host;
  HealthGate health;  // how activations probe runtimes before they commit
};

// 1 to 16 entries, each at most 256 bytes and an armored public key, no key twice (judged by key
// ID, so by the key's bytes, not by the entry's text).
Result<std::vector<formats::TrustedPublisher>> parse_trusted_publishers(const std::vector<std::string>& entries);

// The checks every request passes before an operation starts, in order: format and version,
// store root, trusted publishers, host identity.
Result<ManagerContext> build_manager_context(const ManagerRequest& request);

}  // namespace qor::manager
