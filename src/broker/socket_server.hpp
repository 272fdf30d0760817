#pragma once
// The broker's running core: it starts the broker state, serves the socket to the configured
// principal, runs at most four sessions at a time, one thread each, and stops in order when the
// stop flag is set: the active manager is ended, every session joined, the start-up warm-up ended.
// Connections are accepted as they come and wait for a session in a queue per peer uid, which
// shares the sessions fairly between peers (client_queue.hpp); a peer's connections beyond its
// bound of waiting ones are closed. A session whose client misses a deadline of its request is
// closed; a server that fails while serving ends the same way before it returns its failure. The
// lines about one uid's connections are limited per uid (session_lines.hpp).
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "broker/broker_state.hpp"
#include "broker/client_connection.hpp"
#include "core/result.hpp"

namespace qor::broker {

inline constexpr std::size_t kMaxClientSessions = 4;

struct ServerConfig {
  BrokerSetup setup;
  std::filesystem::path socket_path;
  std::optional<std::string> client_sid;  // none: only the user running the broker
  SessionDeadlines deadlines;             // 10 s for a frame, 30 s for the first byte
};

// Serves until stop is set, then returns normally; a failure text otherwise ("Runtime broker
// startup failed: …", "Could not construct runtime-broker pipe security: …", "Could not create
// the runtime-broker pipe: …", "Could not accept a runtime-broker client: …"). running is called
// once the socket listens, unless a stop came first.
Status run_pipe_server(ServerConfig config, const std::atomic<bool>& stop, const std::function<void()>& running);

}  // namespace qor::broker
