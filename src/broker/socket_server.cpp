#include "broker/socket_server.hpp"

#include <poll.h>

#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "broker/client_connection.hpp"
#include "broker/client_principal.hpp"
#include "broker/client_queue.hpp"
#include "broker/client_session.hpp"
#include "broker/dispatch.hpp"
#include "broker/runtime_catalog.hpp"
#include "broker/session_lines.hpp"
#include "platform/socket/local_socket.hpp"

namespace qor::broker {
namespace {

struct LiveSession {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  uid_t uid = 0;
  std::shared_ptr<std::atomic<bool>> yield;
};

// The session threads of one server. They watch this value's own stop flag, never a frame of the
// caller's, and the value does not go before every one of them has ended: end() (or the
// destructor, on a way out that did not call it) stops them, ends every manager run they make
// meanwhile, and joins them.
class Sessions {
 public:
  Sessions(std::shared_ptr<BrokerState> state, SessionDeadlines deadlines, SessionLines& lines)
      : state_(std::move(state)), deadlines_(deadlines), lines_(lines) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  ~Sessions() { end(); }

  std::size_t live() const { return sessions_.size(); }

  SessionsByPeer by_peer() const {
    SessionsByPeer held;
    for (const LiveSession& session : sessions_) ++held[session.uid];
    return held;
  }

  // Joins the sessions that have ended.
  void reap() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Tells each session whether others wait while its peer holds more than its share.
  void mark_yielding(const ClientQueue& queue) {
    const SessionsByPeer held = by_peer();
    for (LiveSession& session : sessions_) session.yield->store(queue.over_share(session.uid, held));
  }

  // Stops every session and returns once each has ended: a session waiting on its client sees
  // the stop at its next poll, one inside a manager run when that run is killed, which is
  // repeated until the last session has ended, so a run started after a kill is ended too.
  void end() {
    stop_.store(true);
    while (!sessions_.empty()) {
      kill_active_manager(*state_);
      reap();
      if (!sessions_.empty()) std::this_thread::sleep_for(kBrokerPollInterval);
    }
  }

  Status start(WaitingClient client, const ClientPrincipal& principal) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto yield = std::make_shared<std::atomic<bool>>(false);
    const uid_t uid = client.peer.uid;
    SessionTerms terms{client.number, deadlines_, std::move(client.peer), yield, &lines_};
    try {
      std::thread thread([state = state_, socket = std::move(client.socket), &stop = stop_, principal,
                          terms = std::move(terms), finished]() mutable {
        run_client_session(std::move(state), std::move(socket), stop, principal, std::move(terms));
        finished->store(true);
      });
      sessions_.push_back({std::move(thread), std::move(finished), uid, std::move(yield)});
    } catch (const std::system_error& e) {
      return fail("Could not start a runtime-broker client session: " + e.code().message());
    }
    return {};
  }

 private:
  std::shared_ptr<BrokerState> state_;
  SessionDeadlines deadlines_;
  SessionLines& lines_;
  std::atomic<bool> stop_{false};
  std::list<LiveSession> sessions_;
};

// The catalog warm-up, run beside the sessions on a thread of its own. A stopping server does not
// leave it running into the end of the process: every manager run it makes is ended until it gives
// up, and its thread is joined, so that nothing of it (the per-thread state of the crypto library
// that sealed its checkpoint) is still ending when the process exits.
class WarmUp {
 public:
  explicit WarmUp(std::shared_ptr<BrokerState> state) : state_(std::move(state)) {}
  WarmUp(const WarmUp&) = delete;
  WarmUp& operator=(const WarmUp&) = delete;
  ~WarmUp() { end(); }

  Status start() {
    try {
      thread_ = std::thread([state = state_, &done = done_] {
        auto warmed = warm_up_catalog(*state);
        if (!warmed) state->report("Runtime catalog warm-up failed: " + warmed.error().message);
        done.store(true);
      });
    } catch (const std::system_error& e) {
      return fail("Could not start the runtime catalog warm-up: " + e.code().message());
    }
    return {};
  }

  void end() {
    if (!thread_.joinable()) return;
    while (!done_.load()) {
      kill_active_manager(*state_);
      std::this_thread::sleep_for(kBrokerPollInterval);
    }
    thread_.join();
  }

 private:
  std::shared_ptr<BrokerState> state_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The most connections one pass of the accept loop takes, so that a flood of them still leaves
// the loop reaping and handing out sessions.
constexpr int kMaxAcceptsPerPass = 64;

// Takes one connection that waits on the socket into the queue, numbering it as a session; false
// when none waits. One whose peer cannot be told, or whose peer has its bound of connections
// waiting already, is closed with a line.
Result<bool> accept_one(const platform::LocalSocketListener& listener, ClientQueue& queue, std::uint64_t& accepted,
                        const BrokerState& state, SessionLines& excess) {
  auto client = listener.accept();
  if (!client) return fail("Could not accept a runtime-broker client: " + client.error().message);
  if (!*client) return false;
  const std::uint64_t number = ++accepted;
  auto peer = platform::peer_credentials((*client)->get());
  if (!peer) {
    client->reset();
    state.report("Runtime-broker client failed: " + session_label(number, nullptr) + ": " + peer.error().message);
    return true;
  }
  auto refused = queue.add({std::move(**client), *peer, number});
  if (!refused) return true;
  refused->socket.reset();
  const uid_t uid = refused->peer.uid;
  excess.write(uid, "Runtime-broker " + session_label(number, &refused->peer) + " closed: uid " + std::to_string(uid) +
                        " has " + std::to_string(queue.waiting(uid)) + " connections waiting already");
  return true;
}

// Gives every free session to the next client in turn.
Status hand_out(ClientQueue& queue, Sessions& sessions, const ClientPrincipal& principal) {
  while (sessions.live() < kMaxClientSessions) {
    auto next = queue.next(sessions.by_peer());
    if (!next) break;
    QOR_CHECK(sessions.start(std::move(*next), principal));
  }
  return {};
}

// The accept loop: a pass every 25 ms at most, so a stop is seen within one interval. Connections
// are taken as they come, each handed a free session or queued; a session that ends goes to the
// next client in turn.
Status serve(const platform::LocalSocketListener& listener, const std::atomic<bool>& stop,
             const ClientPrincipal& principal, Sessions& sessions, const BrokerState& state, SessionLines& ended) {
  ClientQueue queue(kMaxClientSessions, kMaxWaitingPerPeer);
  // One line for the first excess connection, then one a second.
  SessionLines excess(state, 1);
  std::uint64_t accepted = 0;
  while (!stop.load()) {
    sessions.reap();
    QOR_CHECK(hand_out(queue, sessions, principal));
    for (int taken = 0; taken < kMaxAcceptsPerPass; ++taken) {
      QOR_TRY(bool more, accept_one(listener, queue, accepted, state, excess));
      if (!more) break;
      QOR_CHECK(hand_out(queue, sessions, principal));
    }
    excess.write_due();
    ended.write_due();
    sessions.mark_yielding(queue);
    auto ready = platform::wait_for_io(listener.fd(), POLLIN, kBrokerPollInterval);
    if (!ready) return fail("Could not accept a runtime-broker client: " + ready.error().message);
  }
  return {};
}

}  // namespace

Status run_pipe_server(ServerConfig config, const std::atomic<bool>& stop, const std::function<void()>& running) {
  auto state = BrokerState::start(std::move(config.setup));
  if (!state) return fail("Runtime broker startup failed: " + state.error().message);
  ClientPrincipal principal = invoking_user();
  if (config.client_sid) {
    auto named = principal_from_sid(*config.client_sid);
    if (!named) return fail("Could not construct runtime-broker pipe security: " + named.error().message);
    principal = *named;
  }
  auto listener = platform::LocalSocketListener::bind(config.socket_path, socket_access(principal));
  if (!listener) return fail("Could not create the runtime-broker pipe: " + listener.error().message);
  if (running && !stop.load()) running();
  WarmUp warm_up(*state);
  QOR_CHECK(warm_up.start());

  // Whichever way the accept loop ends, an orderly stop or a failure, the running manager is
  // ended and every session and the warm-up with it before the server returns.
  // Every session of a uid and its waiting ones may end at once, each with its line; a uid whose
  // sessions keep ending faster than that writes one a second. Held lines are written once the
  // sessions have ended.
  SessionLines ended(**state, static_cast<std::uint32_t>(kMaxClientSessions + kMaxWaitingPerPeer));
  Sessions sessions(*state, config.deadlines, ended);
  const Status served = serve(*listener, stop, principal, sessions, **state, ended);
  sessions.end();
  warm_up.end();
  return served;
}

}  // namespace qor::broker
