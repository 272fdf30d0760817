/*
 * Turns a client SID into a local uid or gid, and derives from it the socket file's owner and mode
 * and the test a connecting peer must pass. is_valid_client_sid judges the form alone, so a SID
 * can pass it and still be refused by principal_from_sid, which needs one of two prefixes and a
 * usable id. socket_access and peer_may_connect both branch on the principal's kind and have to
 * stay in agreement.
 */
#include "broker/client_principal.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace qor::broker {
namespace {

constexpr std::string_view kUserPrefix = "S-1-22-1-";
constexpr std::string_view kGroupPrefix = "S-1-22-2-";

// A decimal id without leading zeros that is not the all-ones "no id" value.
bool parse_id(std::string_view digits, std::uint32_t& id) {
  // Ten digits are enough for any 32-bit id and keep the 64-bit sum below from overflowing. "0"
  // passes, but "007" does not, so each id has one spelling.
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 4294967294 is the highest id accepted; 4294967295 is the "no id" value.
  if (value >= std::numeric_limits<std::uint32_t>::max()) return false;
  id = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

bool is_valid_client_sid(std::string_view sid) {
  if (sid.size() < 4 || sid.size() > 184 || !sid.starts_with("S-1-") || sid.back() == '-') return false;
  if (sid.find("--") != std::string_view::npos) return false;
  // Starts after "S-", since the letter would fail the digit test; the length check above makes
  // the offset valid.
  return std::all_of(sid.begin() + 2, sid.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

Result<ClientPrincipal> principal_from_sid(std::string_view sid) {
  ClientPrincipal principal;
  // parse_id writes the id only on success, so a failed attempt leaves the principal unchanged.
  if (sid.starts_with(kUserPrefix) && parse_id(sid.substr(kUserPrefix.size()), principal.id)) {
    principal.kind = ClientPrincipal::Kind::user;
    return principal;
  }
  if (sid.starts_with(kGroupPrefix) && parse_id(sid.substr(kGroupPrefix.size()), principal.id)) {
    principal.kind = ClientPrincipal::Kind::group;
    return principal;
  }
  return fail("no local user or group stands for " + std::string(sid) + " (S-1-22-1-<uid> or S-1-22-2-<gid>)");
}

ClientPrincipal invoking_user() { return {ClientPrincipal::Kind::user, ::geteuid()}; }

platform::SocketAccess socket_access(const ClientPrincipal& principal) {
  if (principal.kind == ClientPrincipal::Kind::user) return {principal.id, ::getegid(), 0600};
  return {::geteuid(), principal.id, 0660};
}

bool peer_may_connect(const platform::PeerCredentials& peer, const ClientPrincipal& principal) {
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  if (principal.kind == ClientPrincipal::Kind::user) return peer.uid == principal.id;
  return peer.in_group(principal.id);
}

}  // namespace qor::broker
