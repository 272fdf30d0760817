#pragma once
// The broker as a systemd notify service: the server runs on a thread of its own while the main
// thread waits for the stop signals; the service manager hears when start-up may take long,
// when the broker is ready, when it stops, and why it failed.
#include "broker/socket_server.hpp"

namespace qor::broker {

// Serves config until SIGTERM or SIGINT; the process exit status (0 after an orderly stop, 1 when
// the service manager cannot be reached or the server fails).
int run_broker_service(ServerConfig config);

}  // namespace qor::broker
