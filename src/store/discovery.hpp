#pragma once
// Discovery: every deployment under runtimes/<id>/<version>/ proved on its own; a failing folder
// or deployment becomes an issue and the walk goes on.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "store/deployment_verify.hpp"
#include "store/store_error.hpp"

namespace qor::store {

// Entries of the three levels together that one discovery visits at most.
inline constexpr std::size_t kDiscoveryEntryLimit = 16384;

struct DiscoveryIssue {
  std::filesystem::path path;
  std::string message;
  bool operator==(const DiscoveryIssue&) const = default;
};

struct DiscoveryResult {
  std::vector<VerifiedDeployment> deployments;  // in walk order
  std::vector<DiscoveryIssue> issues;           // in walk order
};

// A store without "runtimes" discovers nothing. Fatal: an unreadable or invalid "runtimes", a
// folder that cannot be listed, more than kDiscoveryEntryLimit entries.
Result<DiscoveryResult> discover_installed_runtimes(const std::filesystem::path& store_root,
                                                    const std::vector<TrustedPublisher>& trusted);

}  // namespace qor::store
