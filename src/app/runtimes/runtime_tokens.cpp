/*
 * Hands out random tokens that stand for file paths and resolves them while they are fresh. The
 * two stores share the token maker, the form test and the expiry sweep, but each has its own map
 * and lock. No timer runs: old entries go when a later call sweeps the map, so an expired one can
 * stay in memory until then. Taking an entry copies it and leaves it stored.
 */
#include "app/runtimes/runtime_tokens.hpp"

#include <algorithm>
#include <iterator>

#include "core/random.hpp"

namespace qor::app::runtimes {
namespace {

// Spelled out as ranges so that the answer does not depend on the locale and a negative char is
// simply no digit.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Removes every entry issued more than the lifetime before now (exactly the lifetime is still valid).
template <class Map>
void remove_expired(Map& entries, TokenClock::time_point now) {
  // With the default steady clock, changing the system time neither extends nor shortens an
  // entry's life.
  std::erase_if(entries, [now](const auto& entry) { return now - entry.second.issued > kRuntimeTokenLifetime; });
}

}  // namespace

Result<std::string> new_review_token() {
  // 32 bytes become the 64 digits that has_token_form() demands, so the two numbers must change
  // together.
  auto token = random_hex_token(32);
  if (!token) return fail("Could not create a private runtime token: " + token.error().message);
  return token;
}

bool has_token_form(std::string_view token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), is_hex_digit);
}

Result<std::string> RuntimePackageReviewStore::store_runtime_package_review(std::filesystem::path package_path,
                                                                            std::string manifest_sha256) {
  // Made before the lock is taken and the store emptied, so a failing random generator leaves the
  // previous review in place.
  QOR_TRY(std::string token, new_review_token());
  auto reviews = reviews_.lock();
  if (!reviews) return fail(std::string(kReviewStoreUnavailable));
  (*reviews)->clear();
  (*reviews)->insert_or_assign(token, RuntimePackageReview{std::move(package_path), std::move(manifest_sha256), now_()});
  return token;
}

Result<RuntimePackageReview> RuntimePackageReviewStore::take_runtime_package_review(std::string_view token) {
  if (!has_token_form(token)) return fail("Choose the AI Runtime Package again.");
  auto reviews = reviews_.lock();
  if (!reviews) return fail(std::string(kReviewStoreUnavailable));
  // Sweeping first means that whatever find() returns is still valid, with no separate age test.
  remove_expired(**reviews, now_());
  auto found = (*reviews)->find(token);
  if (found == (*reviews)->end()) return fail("The runtime-package review expired. Choose it again.");
  // The copy is made before the lock is released, so the caller works on its own data.
  return found->second;
}

void RuntimePackageReviewStore::discard_runtime_package_review(std::string_view token) {
  auto reviews = reviews_.lock();
  if (!reviews) return;
  // An unknown or malformed token is just not found, so no form test is needed.
  if (auto found = (*reviews)->find(token); found != (*reviews)->end()) (*reviews)->erase(found);
}

Result<std::string> RuntimeDeploymentGrantStore::issue_runtime_deployment_grant(std::filesystem::path deployment_path) {
  QOR_TRY(std::string token, new_review_token());
  auto grants = grants_.lock();
  if (!grants) return fail(std::string(kGrantStoreUnavailable));
  // One clock reading serves both the sweep and the new entry.
  const TokenClock::time_point now = now_();
  remove_expired(**grants, now);
  // Expired grants are already gone, so a live one is dropped only when 128 remain: 128 become
  // 127, and the insertion below restores 128. The map is ordered by token, not by age, hence the
  // scan for the earliest issue time.
  if ((*grants)->size() >= kMaxDeploymentGrants) {
    auto oldest = std::min_element((*grants)->begin(), (*grants)->end(),
                                   [](const auto& a, const auto& b) { return a.second.issued < b.second.issued; });
    (*grants)->erase(oldest);
  }
  (*grants)->insert_or_assign(token, RuntimeDeploymentGrant{std::move(deployment_path), now});
  return token;
}

Result<std::filesystem::path> RuntimeDeploymentGrantStore::take_runtime_deployment_grant(std::string_view token) {
  if (!has_token_form(token)) return fail("Refresh Manage Runtimes and try again.");
  auto grants = grants_.lock();
  if (!grants) return fail(std::string(kGrantStoreUnavailable));
  remove_expired(**grants, now_());
  auto found = (*grants)->find(token);
  if (found == (*grants)->end()) return fail("The runtime operation grant expired. Refresh Manage Runtimes.");
  return found->second.deployment_path;
}

// Ends every grant whatever its age. Unlike the discard of a review, a broken lock is reported, so
// the caller learns that the grants were not cleared.
Status RuntimeDeploymentGrantStore::clear_runtime_deployment_grants() {
  auto grants = grants_.lock();
  if (!grants) return fail(std::string(kGrantStoreUnavailable));
  (*grants)->clear();
  return {};
}

}  // namespace qor::app::runtimes
