#include "app/main/setup.hpp"

#include <iostream>
#include <string>
#include <utility>

#include "app/loras/lora_reconcile.hpp"
#include "app/main/setup_storage.hpp"
#include "app/state/app_data.hpp"
#include "app/state/persistent_state.hpp"
#include "app/ui/app_context.hpp"
#include "platform/threads/detached_thread.hpp"

namespace qor::app::main {
namespace {

namespace fs = std::filesystem;

void write_line(std::ostream& err, std::string_view tag, std::string_view text) {
  err << tag << text << "\n" << std::flush;
}

void report(std::ostream& err, std::string_view tag, const Status& status) {
  if (!status) write_line(err, tag, status.error().message);
}

Status check_persistent_state(const SetupServices& services) {
  auto contract = state::load_persistent_state(services.layout.state_dir, ui::app_identity().version);
  if (contract) return {};
  std::string message = std::string(kNewerDataLead) + "\n\n" + contract.error().message;
  if (services.dialogs) {
    // The start ends either way; a dialog that cannot be shown still leaves the message on
    // standard error through the shell.
    (void)services.dialogs->show_message({std::string(kNewerDataTitle), message, platform::MessageKind::error});
  }
  return fail(std::move(message));
}

void prepare_resources(shell::App& app, const SetupServices& services, std::ostream& err) {
  auto resources = app.resource_dir();
  if (!resources) return;
  if (services.resolve_runtime_manager_path) {
    report(err, "[runtime-manager] ", services.resolve_runtime_manager_path(*resources));
  }
  fs::path runtime = *resources / "runtime";
  if (!state::path_present(runtime)) return;
  if (services.clean_python_runtime_root) {
    auto cleaned = services.clean_python_runtime_root(runtime);
    if (!cleaned) {
      write_line(err, "[runtime] ", cleaned.error().message);
    } else if (*cleaned != 0) {
      write_line(err, "[runtime] ", "removed " + std::to_string(*cleaned) + " stale Python bytecode files");
    }
  }
  if (services.resource_runtime) services.resource_runtime->record(std::move(runtime));
}

// Detached: the start may wait minutes for the engine to be ready, and neither setup nor the
// exit waits for it (the exit stops the engine instead). The thread owns what it uses: a copy of
// the function that shares the manager. The application goes on without the thread when it
// cannot be created: the engine can still be started on demand.
void start_engine(const SetupServices& services) {
  if (services.engine_start_thread) (void)platform::spawn_detached(services.engine_start_thread);
}

}  // namespace

Status setup_app(shell::App& app, const SetupServices& services) {
  std::ostream& err = services.err ? *services.err : std::cerr;
  QOR_CHECK(check_persistent_state(services));
  report(err, "[storage] ", prepare_data_root(services.layout));
  report(err, "[model-install] ", remove_unfinished_model_staging(services.layout.managed_models_dir));
  report(err, "[lora-install] ", loras::reconcile_managed_lora_root(services.layout.managed_loras_dir));
  report(err, "[lora-conversion] ", remove_abandoned_conversion_work(services.layout.state_dir));
  prepare_resources(app, services, err);
  start_engine(services);
  return {};
}

shell::SetupHook make_setup_hook(SetupServices services) {
  return [services = std::move(services)](shell::App& app) { return setup_app(app, services); };
}

}  // namespace qor::app::main
