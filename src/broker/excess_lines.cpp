/*
 * Limits log lines per uid: closed writes a line at once or holds the newest, write_due writes
 * held lines later and forgets quiet uids, and both go through write, which starts the uid's next
 * interval.
 */
#include "broker/excess_lines.hpp"

#include <utility>

namespace qor::broker {

void ExcessLines::closed(uid_t uid, std::string line) {
  const Clock::time_point now = Clock::now();
  Peer& peer = peers_[uid];
  if (peer.written && now - *peer.written < kInterval) {
    peer.pending = std::move(line);
    ++peer.unwritten;
    return;
  }
  write(peer, line, peer.unwritten, now);
}

void ExcessLines::write_due(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& peer = it->second;
    const bool second_over = !peer.written || now - *peer.written >= kInterval;
    if (peer.pending && second_over) {
      const std::string line = std::move(*peer.pending);
      // The held line is itself counted in unwritten, hence the minus one: 58 held closures print
      // the last line with "57 more closed".
      write(peer, line, peer.unwritten - 1, now);
    } else if (!peer.pending && second_over) {
      // Quiet for its second: the uid is forgotten.
      it = peers_.erase(it);
      continue;
    }
    ++it;
  }
}

void ExcessLines::write(Peer& peer, const std::string& line, std::uint64_t others, Clock::time_point now) {
  state_.report(others == 0 ? line : line + " (" + std::to_string(others) + " more closed since the last such line)");
  peer.written = now;
  peer.pending.reset();
  peer.unwritten = 0;
}

}  // namespace qor::broker
