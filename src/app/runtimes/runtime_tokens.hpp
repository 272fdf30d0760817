#pragma once
// The page never holds a path of a runtime package or deployment: a chosen package is kept in a
// private review store under a review token, and a deployment named by a result is kept in a
// private grant store under a grant token that verify and repair turn back into the path. Both
// stores live in memory for the process, behind a lock each (never held together, never across
// file work or token making), and forget an entry 1800 s after it was issued.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace qor::app::runtimes {

using TokenClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kRuntimeTokenLifetime{1800};
inline constexpr std::size_t kMaxDeploymentGrants = 128;

inline constexpr std::string_view kReviewStoreUnavailable = "The private runtime-package review store is unavailable.";
inline constexpr std::string_view kGrantStoreUnavailable = "The private runtime deployment store is unavailable.";

// 32 bytes of the kernel's random generator as 64 lower-case hexadecimal digits.
Result<std::string> new_review_token();

// 64 ASCII hexadecimal digits of either case. Stored tokens are lower case and looked up byte for
// byte, so an upper-case token passes this test but is never found.
bool has_token_form(std::string_view token);

struct RuntimePackageReview {
  std::filesystem::path package_path;
  // As the runtime manager's inspection reported it.
  std::string manifest_sha256;
  TokenClock::time_point issued;
};

// At most one review: storing one first empties the store.
class RuntimePackageReviewStore {
 public:
  explicit RuntimePackageReviewStore(std::function<TokenClock::time_point()> now = TokenClock::now)
      : now_(std::move(now)) {}

  // A new token for the review.
  Result<std::string> store_runtime_package_review(std::filesystem::path package_path, std::string manifest_sha256);
  // A copy of the review; it stays stored.
  Result<RuntimePackageReview> take_runtime_package_review(std::string_view token);
  // Removes the review, if any; a broken lock does nothing.
  void discard_runtime_package_review(std::string_view token);

  // As a holder that failed while holding the lock does.
  void mark_broken() { reviews_.mark_broken(); }

 private:
  using Reviews = std::map<std::string, RuntimePackageReview, std::less<>>;
  std::function<TokenClock::time_point()> now_;
  Guarded<Reviews> reviews_;
};

struct RuntimeDeploymentGrant {
  // Canonical (fully resolved).
  std::filesystem::path deployment_path;
  TokenClock::time_point issued;
};

// At most 128 grants; using one does not consume it.
class RuntimeDeploymentGrantStore {
 public:
  explicit RuntimeDeploymentGrantStore(std::function<TokenClock::time_point()> now = TokenClock::now)
      : now_(std::move(now)) {}

  // A new token for the canonical deployment path; the oldest grant goes when 128 remain.
  Result<std::string> issue_runtime_deployment_grant(std::filesystem::path deployment_path);
  // A copy of the deployment path; the grant stays stored.
  Result<std::filesystem::path> take_runtime_deployment_grant(std::string_view token);
  Status clear_runtime_deployment_grants();

  void mark_broken() { grants_.mark_broken(); }

 private:
  using Grants = std::map<std::string, RuntimeDeploymentGrant, std::less<>>;
  std::function<TokenClock::time_point()> now_;
  Guarded<Grants> grants_;
};

}  // namespace qor::app::runtimes
