#pragma once
// Connections the server has accepted but not yet given a session, queued per peer uid, and which
// of them gets the next free session: peers take turns, and none is given more than its fair share
// of the sessions while another peer waits. So however many connections one user opens, another
// user waits for one of that user's sessions to end at most, never for all of them in a row.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>

#include "platform/fd.hpp"
#include "platform/socket/peer_credentials.hpp"

namespace qor::broker {

// How many of a peer's connections may wait at once; one more is closed when it arrives.
inline constexpr std::size_t kMaxWaitingPerPeer = 4;

struct WaitingClient {
  platform::UniqueFd socket;
  platform::PeerCredentials peer;  // as the kernel gave it at accept
  std::uint64_t number = 0;        // the session number it carries from its accept on
};

// The live sessions of each peer uid.
using SessionsByPeer = std::map<uid_t, std::size_t>;

class ClientQueue {
 public:
  ClientQueue(std::size_t sessions, std::size_t waiting_per_peer)
      : sessions_(sessions), waiting_per_peer_(waiting_per_peer) {}

  // Queues client behind its peer's earlier connections; gives it back when that peer has its
  // bound of connections waiting already (the caller closes it).
  std::optional<WaitingClient> add(WaitingClient client);

  // The client that gets the session that is free now, given the sessions each peer holds: the
  // first peer in turn that holds less than its fair share, or, when no such peer waits, the first
  // in turn. The peer served goes to the end of the turn.
  std::optional<WaitingClient> next(const SessionsByPeer& live);

  // Whether uid holds more than its fair share of the sessions while another peer waits.
  bool over_share(uid_t uid, const SessionsByPeer& live) const;

  std::size_t waiting(uid_t uid) const;

 private:
  // ceil(sessions / peers), counting every peer that holds a session or waits for one.
  std::size_t fair_share(const SessionsByPeer& live) const;

  std::size_t sessions_;
  std::size_t waiting_per_peer_;
  std::map<uid_t, std::deque<WaitingClient>> waiting_;
  std::list<uid_t> turn_;  // the peers that wait, the next to be served first
};

}  // namespace qor::broker
