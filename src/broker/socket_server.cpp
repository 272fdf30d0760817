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
#include "platform/detached_thread.hpp"
#include "platform/local_socket.hpp"

namespace qor::broker {
namespace {

struct LiveSession {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

class Sessions {
 public:
  // Sessions still running when the server fails are left to end with the process.
  ~Sessions() {
    for (LiveSession& session : sessions_) session.thread.detach();
  }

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

  void join_all() {
    for (LiveSession& session : sessions_) session.thread.join();
    sessions_.clear();
  }

  Status start(std::shared_ptr<BrokerState> state, platform::UniqueFd socket, const std::atomic<bool>& stop,
               const ClientPrincipal& principal) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([state = std::move(state), socket = std::move(socket), &stop, principal, finished]() mutable {
        run_client_session(std::move(state), std::move(socket), stop, principal);
        finished->store(true);
      });
      sessions_.push_back({std::move(thread), std::move(finished)});
    } catch (const std::system_error& e) {
      return fail("Could not start a runtime-broker client session: " + e.code().message());
    }
    return {};
  }

 private:
  std::list<LiveSession> sessions_;
};

// The warm-up runs beside the sessions on a thread nobody joins; done tells when it has ended.
Status start_warm_up(const std::shared_ptr<BrokerState>& state, const std::shared_ptr<std::atomic<bool>>& done) {
  auto started = platform::spawn_detached([state, done] {
    auto warmed = warm_up_catalog(*state);
    if (!warmed) state->report("Runtime catalog warm-up failed: " + warmed.error().message());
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
Status serve(const platform::LocalSocketListener& listener, const std::shared_ptr<BrokerState>& state,
             const std::atomic<bool>& stop, const ClientPrincipal& principal, Sessions& sessions) {
  while (!stop.load()) {
    sessions.reap();
    if (sessions.live() >= kMaxClientSessions) {
      std::this_thread::sleep_for(kBrokerPollInterval);
      continue;
    }
    auto ready = platform::wait_for_io(listener.fd(), POLLIN, kBrokerPollInterval);
    if (!ready) return fail("Could not accept a runtime-broker client: " + ready.error().message());
    if (!*ready) continue;
    auto client = listener.accept();
    if (!client) return fail("Could not accept a runtime-broker client: " + client.error().message());
    if (!*client) continue;
    QOR_CHECK(sessions.start(state, std::move(**client), stop, principal));
  }
  return {};
}

}  // namespace

Status run_pipe_server(ServerConfig config, const std::atomic<bool>& stop, const std::function<void()>& running) {
  auto state = BrokerState::start(std::move(config.setup));
  if (!state) return fail("Runtime broker startup failed: " + state.error().message());
  ClientPrincipal principal = invoking_user();
  if (config.client_sid) {
    auto named = principal_from_sid(*config.client_sid);
    if (!named) return fail("Could not construct runtime-broker pipe security: " + named.error().message);
    principal = *named;
  }
  auto listener = platform::LocalSocketListener::bind(config.socket_path, socket_access(principal));
  if (!listener) return fail("Could not create the runtime-broker pipe: " + listener.error().message());
  if (running && !stop.load()) running();
  const auto warmed_up = std::make_shared<std::atomic<bool>>(false);
  QOR_CHECK(start_warm_up(*state, warmed_up));

  Sessions sessions;
  QOR_CHECK(serve(*listener, *state, stop, principal, sessions));
  kill_active_manager(**state);
  sessions.join_all();
  end_warm_up(**state, *warmed_up);
  return {};
}

}  // namespace qor::broker
