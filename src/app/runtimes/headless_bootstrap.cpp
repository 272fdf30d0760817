/*
 * Prepares the bundled runtimes in one straight pass: find the program, derive its layout, clear
 * stale bytecode, build an in-process broker client, install the baseline. Progress goes to the
 * chosen stream, while the reason for a failure travels back in the returned Status. Steps depend
 * on their order, since the layout supplies the folder to clean, the broker endpoint and the
 * runtime roots.
 */
#include "app/runtimes/headless_bootstrap.hpp"

#include <iostream>
#include <memory>

#include "app/engine/python_bytecode.hpp"
#include "app/runtimes/broker_client.hpp"
#include "app/runtimes/bundled_baseline.hpp"
#include "app/runtimes/manager_location.hpp"
#include "app/runtimes/runtime_client.hpp"

namespace qor::app::runtimes {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Status bootstrap_bundled_runtimes(const BootstrapSettings& settings) {
  const Clock::time_point start = Clock::now();
  std::ostream& out = settings.out ? *settings.out : std::cout;
  auto program = settings.program_file();
  if (!program) return fail("Could not locate the installed application: " + program.error().message);
  const fs::path app_dir = program->parent_path();
  if (app_dir.empty()) return fail("The installed application directory is unavailable.");
  QOR_TRY(platform::Layout layout, settings.layout(*program));

  // A clock of its own, so elapsed_ms covers the cleanup alone while total_ms counts from the
  // start of the bootstrap.
  const Clock::time_point cleanup_start = Clock::now();
  QOR_TRY(std::uint64_t removed, engine::clean_python_runtime_root(layout.runtimes_dir));
  out << "[runtime-bootstrap] state=working phase=stale-bytecode-cleanup percent=1 elapsed_ms=" << whole_ms_since(cleanup_start)
      << " total_ms=" << whole_ms_since(start) << " files_removed=" << removed << "\n";
  if (removed > 0) {
    out << "[runtime-bootstrap] Repair: Removed " << removed
        << " stale Python bytecode cache files from installed runtimes.\n";
  }
  // Pushes the cleanup lines out before the baseline install starts.
  out << std::flush;

  auto operations = std::make_shared<RuntimeOperations>(&out);
  BrokerEndpoint endpoint = broker_endpoint(layout);
  // The settings' window replaces the endpoint's own, and must do so before the endpoint is moved
  // into the client.
  endpoint.connect_window = settings.connect_window;
  RuntimeBrokerClient broker(std::move(endpoint), operations, std::make_shared<RuntimeRequestCounter>());
  RuntimeManagerLocation manager(settings.manager_sha256);
  BaselineContext context{manager,         broker, settings.descriptor, settings.volume_release,
                          layout.runtime_volumes_dir, runtime_roots(layout), out};
  auto catalog = install_bundled_baseline(app_dir, context);
  // Written for success and failure alike once the install has been tried. The earlier returns,
  // such as a failed cleanup, end without this line.
  out << "[runtime-bootstrap] state=" << (catalog ? "complete" : "failed") << " phase=complete percent=100 total_ms="
      << whole_ms_since(start) << " result=" << (catalog ? "pass" : "fail") << "\n"
      << std::flush;
  if (!catalog) return fail(catalog.error().message);
  return {};
}

}  // namespace qor::app::runtimes
