#include "broker/socket_server.hpp"

#include <poll.h>

#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "broker/client_connection.hpp"
#include "broker/client_principal.hpp"
#include "broker/client_session.hpp"
#include "broker/dispatch.hpp"
#include "broker/runtime_catalog.hpp"
#include "platform/socket/local_socket.hpp"
#include "platform/threads/detached_thread.hpp"

namespace qor::broker {
namespace {

struct LiveSession {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// The session threads of one server. They watch this value's own stop flag, never a frame of the
// caller's, and the value does not go before every one of them has ended: end() (or the
// destructor, on a way out that did not call it) stops them, ends every manager run they make
// meanwhile, and joins them.
class Sessions {
 public:
  Sessions(std::shared_ptr<BrokerState> state, SessionDeadlines deadlines)
      : state_(std::move(state)), deadlines_(deadlines) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  ~Sessions() { end(); }

  std::size_t live() const { return sessions_.size(); }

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

  Status start(platform::UniqueFd socket, const ClientPrincipal& principal) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const SessionTerms terms{++started_, deadlines_};
    try {
      std::thread thread([state = state_, socket = std::move(socket), &stop = stop_, principal, terms,
                          finished]() mutable {
        run_client_session(std::move(state), std::move(socket), stop, principal, terms);
        finished->store(true);
      });
      sessions_.push_back({std::move(thread), std::move(finished)});
    } catch (const std::system_error& e) {
      return fail("Could not start a runtime-broker client session: " + e.code().message());
    }
    return {};
  }

 private:
  std::shared_ptr<BrokerState> state_;
  SessionDeadlines deadlines_;
  std::atomic<bool> stop_{false};
  std::uint64_t started_ = 0;
  std::list<LiveSession> sessions_;
};

// The warm-up runs beside the sessions on a thread nobody joins; done tells when it has ended.
Status start_warm_up(const std::shared_ptr<BrokerState>& state, const std::shared_ptr<std::atomic<bool>>& done) {
  auto started = platform::spawn_detached([state, done] {
    auto warmed = warm_up_catalog(*state);
    if (!warmed) state->report("Runtime catalog warm-up failed: " + warmed.error().message);
    done->store(true);
  });
  if (!started) return fail("Could not start the runtime catalog warm-up: " + started.error().message);
  return {};
}

// A stopping server does not leave the warm-up running into the end of the process: every manager
// run it makes is ended until it gives up.
void end_warm_up(BrokerState& state, const std::atomic<bool>& done) {
  while (!done.load()) {
    kill_active_manager(state);
    std::this_thread::sleep_for(kBrokerPollInterval);
  }
}

// The accept loop: a pass every 25 ms at most, so a stop is seen within one interval.
Status serve(const platform::LocalSocketListener& listener, const std::atomic<bool>& stop,
             const ClientPrincipal& principal, Sessions& sessions) {
  while (!stop.load()) {
    sessions.reap();
    if (sessions.live() >= kMaxClientSessions) {
      std::this_thread::sleep_for(kBrokerPollInterval);
      continue;
    }
    auto ready = platform::wait_for_io(listener.fd(), POLLIN, kBrokerPollInterval);
    if (!ready) return fail("Could not accept a runtime-broker client: " + ready.error().message);
    if (!*ready) continue;
    auto client = listener.accept();
    if (!client) return fail("Could not accept a runtime-broker client: " + client.error().message);
    if (!*client) continue;
    QOR_CHECK(sessions.start(std::move(**client), principal));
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
  const auto warmed_up = std::make_shared<std::atomic<bool>>(false);
  QOR_CHECK(start_warm_up(*state, warmed_up));

  // Whichever way the accept loop ends, an orderly stop or a failure, the running manager is
  // ended and every session and the warm-up with it before the server returns.
  Sessions sessions(*state, config.deadlines);
  const Status served = serve(*listener, stop, principal, sessions);
  sessions.end();
  end_warm_up(**state, *warmed_up);
  return served;
}

}  // namespace qor::broker
