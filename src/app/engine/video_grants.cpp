/*
 * Hands out random tokens that each stand for one checked video name, and answers whether a token
 * still counts. All access to the map goes through its guard, and each method takes the lock once.
 * Old grants are dropped lazily, when a new one is issued or when the stale one is looked up;
 * there is no timer. Both places use the same strict comparison, so a grant aged exactly 43,200
 * seconds is still good.
 */
#include "app/engine/video_grants.hpp"

#include <algorithm>

#include "app/engine/saved_media.hpp"
#include "core/random.hpp"

namespace qor::app::engine {
namespace {

constexpr std::size_t kGrantTokenBytes = 32;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_video_grant_token(std::string_view text) {
  return text.size() == 2 * kGrantTokenBytes && std::all_of(text.begin(), text.end(), is_hex_digit);
}

VideoGrantStore::VideoGrantStore(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point VideoGrantStore::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Result<json::Value> VideoGrantStore::issue_video_grant(std::string_view name) {
  QOR_TRY(std::string checked, validate_saved_video_name(name));
  auto token = random_hex_token(kGrantTokenBytes);
  if (!token) return fail("Could not create a private video grant: " + token.error().message);
  {
    // This scope ends the lock before the JSON reply is built; token lives outside it because the
    // reply needs it.
    QOR_TRY(auto grants, grants_.lock_or(std::string(kVideoGrantStoreUnavailable)));
    const auto at = now();
    std::erase_if(*grants, [&](const auto& entry) { return at - entry.second.issued > kVideoGrantLifetime; });
    // Room is made before the insertion, so the new grant can never be the one evicted. With 64
    // live grants the loop runs once, leaves 63, and the insertion brings the count back to 64.
    while (grants->size() > kVideoGrantCapacity - 1) {
      // The oldest goes; among equals, the last one the scan meets.
      auto oldest = grants->begin();
      for (auto it = grants->begin(); it != grants->end(); ++it) {
        if (it->second.issued <= oldest->second.issued) oldest = it;
      }
      grants->erase(oldest);
    }
    grants->insert_or_assign(*token, Grant{std::move(checked), at});
  }
  json::Object result;
  result.push_back("token", json::Value(*token));
  result.push_back("url", json::Value(std::string(kVideoMediaUrlPrefix) + *token));
  return json::Value(std::move(result));
}

Result<json::Value> VideoGrantStore::revoke_video_grant(std::string_view token) {
  // A malformed token is an error, whereas a well-formed token that is not in the map succeeds
  // with revoked set to false, so revoking twice does no harm.
  if (!is_video_grant_token(token)) return fail(std::string(kVideoGrantInvalid));
  bool revoked = false;
  {
    QOR_TRY(auto grants, grants_.lock_or(std::string(kVideoGrantStoreUnavailable)));
    auto found = grants->find(token);
    if (found != grants->end()) {
      grants->erase(found);
      revoked = true;
    }
  }
  json::Object result;
  result.push_back("ok", json::Value(true));
  result.push_back("revoked", json::Value(revoked));
  return json::Value(std::move(result));
}

// name is written only when the result is found; on the other results it keeps what the caller put
// there.
GrantLookup VideoGrantStore::find_video_grant(std::string_view token, std::string& name) {
  auto grants = grants_.lock();
  if (!grants) return GrantLookup::unavailable;
  auto found = (*grants)->find(token);
  if (found == (*grants)->end()) return GrantLookup::revoked;
  if (now() - found->second.issued > kVideoGrantLifetime) {
    (*grants)->erase(found);
    return GrantLookup::expired;
  }
  name = found->second.name;
  return GrantLookup::found;
}

std::size_t VideoGrantStore::size() {
  // Counts even when the lock is broken, and includes expired grants that nothing has removed yet.
  auto grants = grants_.lock_even_if_broken();
  return grants->size();
}

}  // namespace qor::app::engine
