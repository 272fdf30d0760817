/*
 * Keeps inspected sources in memory under tokens, for a limited time and in limited number.
 * Storing and taking each lock the map and purge it before they touch an entry; there is no timer,
 * so an expired grant stays in memory until the next such call. Taking returns a copy, so the
 * caller can go on using a grant after the lock is released or the entry removed.
 */
#include "app/conversion/lora_source_store.hpp"

#include <algorithm>

#include "core/hex.hpp"

namespace qor::app::conversion {

LoraSourceGrant lora_source_grant(std::filesystem::path source_path, json::Value inspection) {
  LoraSourceGrant grant;
  grant.source_path = std::move(source_path);
  if (const json::Value* sha = inspection.find("sha256"); sha && sha->if_string()) grant.sha256 = *sha->if_string();
  if (const json::Value* bytes = inspection.find("bytes"); bytes && bytes->if_unsigned()) grant.bytes = *bytes->if_unsigned();
  // Moved last, because the lookups above still read from it.
  grant.inspection = std::move(inspection);
  return grant;
}

void LoraSourceStore::purge_lora_source_grants(Grants& grants) const {
  // The clock is read once, so all ages in one purge are measured from the same moment.
  const auto now = now_();
  // A clock that reads earlier than a grant's creation gives age zero; exactly 7,200 s is valid.
  auto age = [&](const Stored& stored) {
    return now > stored.created ? now - stored.created : LoraSourceClock::duration::zero();
  };
  std::erase_if(grants, [&](const auto& entry) { return age(entry.second) > kLoraSourceLifetime; });
  // The loop ends with at most 7 entries, which leaves room for the one that
  // store_lora_source_grant adds next.
  while (grants.size() >= kMaxLoraSourceGrants) {
    // When several grants share the greatest age, max_element picks the first in token order.
    auto oldest = std::max_element(grants.begin(), grants.end(),
                                   [&](const auto& a, const auto& b) { return age(a.second) < age(b.second); });
    grants.erase(oldest);
  }
}

Status LoraSourceStore::store_lora_source_grant(std::string token, LoraSourceGrant grant,
                                                LoraSourceClock::time_point created) {
  QOR_TRY(auto grants, grants_.lock_or(std::string(kLoraSourceStoreUnavailable)));
  purge_lora_source_grants(*grants);
  // Storing under a token already in use replaces both the grant and its creation time. The
  // lifetime counts from the created value passed in, not from this call.
  grants->insert_or_assign(std::move(token), Stored{std::move(grant), created});
  return {};
}

Result<LoraSourceGrant> LoraSourceStore::take_lora_source_grant(std::string_view token) {
  // The decoding only checks the form. An uppercase copy of a token stored in lowercase passes
  // here but is not found below, because the map compares the text as it stands.
  if (token.size() != 64 || !hex_decode(token, HexCase::any)) return fail(std::string(kLoraSourceTokenMalformed));
  QOR_TRY(auto grants, grants_.lock_or(std::string(kLoraSourceStoreUnavailable)));
  purge_lora_source_grants(*grants);
  auto found = grants->find(token);
  if (found == grants->end()) return fail(std::string(kLoraSourceGrantExpired));
  return found->second.grant;
}

bool LoraSourceStore::remove_lora_source_grant(std::string_view token) {
  auto grants = grants_.lock();
  if (!grants) return false;
  // An unknown token is not an error: the map stays as it is and the result is still true.
  if (auto found = (*grants)->find(token); found != (*grants)->end()) (*grants)->erase(found);
  return true;
}

}  // namespace qor::app::conversion
