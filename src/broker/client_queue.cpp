/*
 * Shares a limited number of sessions among peer uids. Each uid has its own first-in, first-out
 * queue, and a uid stands in turn_ exactly once while its queue holds a client; add and next keep
 * the two in step. The caller passes in the live session counts, and the class does no locking of
 * its own.
 */
#include "broker/client_queue.hpp"

#include <algorithm>
#include <set>

namespace qor::broker {

std::optional<WaitingClient> ClientQueue::add(WaitingClient client) {
  const uid_t uid = client.peer.uid;
  std::deque<WaitingClient>& queue = waiting_[uid];
  if (queue.size() >= waiting_per_peer_) return std::optional<WaitingClient>(std::move(client));
  // Only an empty queue adds a turn, so a peer with four waiting connections gets no more turns
  // than a peer with one.
  if (queue.empty()) turn_.push_back(uid);
  queue.push_back(std::move(client));
  return std::nullopt;
}

// The set counts a uid that both holds and waits just once. With 8 sessions and 3 peers the share
// is (8 + 2) / 3 = 3; the minimum of one peer avoids a division by zero.
std::size_t ClientQueue::fair_share(const SessionsByPeer& live) const {
  std::set<uid_t> peers;
  for (const auto& [uid, held] : live) {
    if (held > 0) peers.insert(uid);
  }
  peers.insert(turn_.begin(), turn_.end());
  const std::size_t count = std::max<std::size_t>(peers.size(), 1);
  return (sessions_ + count - 1) / count;
}

std::optional<WaitingClient> ClientQueue::next(const SessionsByPeer& live) {
  if (turn_.empty()) return std::nullopt;
  const std::size_t share = fair_share(live);
  const auto held = [&](uid_t uid) {
    auto found = live.find(uid);
    return found == live.end() ? std::size_t{0} : found->second;
  };
  auto chosen = std::find_if(turn_.begin(), turn_.end(), [&](uid_t uid) { return held(uid) < share; });
  // Every peer that waits holds its share already: the first in turn has the session rather than
  // leave it unused.
  if (chosen == turn_.end()) chosen = turn_.begin();
  const uid_t uid = *chosen;
  turn_.erase(chosen);
  std::deque<WaitingClient>& queue = waiting_[uid];
  // A uid in turn_ has a non-empty queue, so there is a front to take.
  WaitingClient client = std::move(queue.front());
  queue.pop_front();
  if (queue.empty()) {
    waiting_.erase(uid);
  } else {
    turn_.push_back(uid);
  }
  return std::optional<WaitingClient>(std::move(client));
}

bool ClientQueue::over_share(uid_t uid, const SessionsByPeer& live) const {
  auto found = live.find(uid);
  // Holding exactly the share is not over it.
  if (found == live.end() || found->second <= fair_share(live)) return false;
  return std::any_of(turn_.begin(), turn_.end(), [uid](uid_t other) { return other != uid; });
}

std::size_t ClientQueue::waiting(uid_t uid) const {
  auto found = waiting_.find(uid);
  return found == waiting_.end() ? 0 : found->second.size();
}

}  // namespace qor::broker
