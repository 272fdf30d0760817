#include "broker/program/service_host.hpp"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "platform/service/service_notify.hpp"
#include "platform/service/stop_signals.hpp"

namespace qor::broker {
namespace {

// How long start-up and stopping may take before the service manager gives up, each time it is
// told: the verification of the manager and the runtime volume, the end of every session.
constexpr const char* kExtendTimeout = "EXTEND_TIMEOUT_USEC=30000000";

int failed(const platform::ServiceNotifier& notifier, const std::string& text) {
  write_diagnostic({}, text);
  (void)notifier.notify("STATUS=" + text);
  return 1;
}

}  // namespace

int run_broker_service(ServerConfig config) {
  auto notifier = platform::ServiceNotifier::from_environment();
  if (!notifier) {
    write_diagnostic({}, "Could not connect the runtime broker to the service manager: " + notifier.error().message);
    return 1;
  }
  // Before any thread starts, so that every thread inherits the blocked stop signals.
  const platform::StopSignals signals = platform::StopSignals::block();
  (void)notifier->notify(kExtendTimeout);

  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  Status outcome;
  std::thread server;
  try {
    server = std::thread([&] {
      outcome = run_pipe_server(std::move(config), stop, [&] { (void)notifier->notify("READY=1"); });
      done.store(true);
      signals.wake();
    });
  } catch (const std::system_error& e) {
    return failed(*notifier, "Could not start the runtime broker: " + e.code().message());
  }
  while (!done.load()) {
    if (signals.wait() == platform::StopSignals::Event::stop && !stop.exchange(true)) {
      (void)notifier->notify(std::string("STOPPING=1\n") + kExtendTimeout);
    }
  }
  server.join();
  if (!outcome) return failed(*notifier, outcome.error().message);
  return 0;
}

}  // namespace qor::broker
