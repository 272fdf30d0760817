/*
 * Rations log lines per uid with an allowance that a steady clock refills. write and write_due
 * both refill first, then spend one unit per line through emit, which also clears the held line
 * and its count. The mutex guards the peer map throughout, reporting included.
 */
#include "broker/session_lines.hpp"

#include <cstdint>
#include <utility>

namespace qor::broker {

SessionLines::~SessionLines() {
  const std::lock_guard lock(mutex_);
  for (auto& [uid, peer] : peers_) {
    // The count includes the held line itself, so one is taken off: three held lines give "(2 more
    // closed …)".
    if (peer.pending) emit(peer, *peer.pending, peer.unwritten - 1);
  }
}

void SessionLines::refill(Peer& peer, Clock::time_point now) const {
  if (peer.allowance >= burst_ || now <= peer.refilled) return;
  const std::int64_t intervals = (now - peer.refilled) / kInterval;
  // Comparing before the narrowing cast keeps a long quiet time from overflowing the allowance.
  if (intervals >= static_cast<std::int64_t>(burst_ - peer.allowance)) {
    peer.allowance = burst_;
    return;
  }
  peer.allowance += static_cast<std::uint32_t>(intervals);
  // Only whole intervals are consumed: after 2.4 s the allowance gains 2 and the remaining 0.4 s
  // counts towards the next.
  peer.refilled += intervals * kInterval;
}

void SessionLines::write(uid_t uid, std::string line) {
  const Clock::time_point now = Clock::now();
  const std::lock_guard lock(mutex_);
  auto [found, added] = peers_.try_emplace(uid, Peer{burst_, now, std::nullopt, 0});
  Peer& peer = found->second;
  refill(peer, now);
  if (peer.allowance == 0) {
    peer.pending = std::move(line);
    ++peer.unwritten;
    return;
  }
  // A full allowance starts counting its next interval from its first use.
  if (peer.allowance == burst_) peer.refilled = now;
  --peer.allowance;
  emit(peer, line, peer.unwritten);
}

void SessionLines::write_due(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& peer = it->second;
    refill(peer, now);
    if (peer.pending && peer.allowance > 0) {
      if (peer.allowance == burst_) peer.refilled = now;
      --peer.allowance;
      // Moved out first because emit resets pending.
      const std::string line = std::move(*peer.pending);
      emit(peer, line, peer.unwritten - 1);
    } else if (!peer.pending && peer.allowance == burst_) {
      // Quiet long enough to have its whole burst again: the uid is forgotten.
      it = peers_.erase(it);
      continue;
    }
    ++it;
  }
}

void SessionLines::emit(Peer& peer, const std::string& line, std::uint64_t others) {
  state_.report(others == 0 ? line : line + " (" + std::to_string(others) + " more closed since the last such line)");
  peer.pending.reset();
  peer.unwritten = 0;
}

}  // namespace qor::broker
