/*
 * Restarts the engine after the runtime selection has changed and writes the outcome into the
 * selection's own result, so a failed restart does not undo or hide the selection. A missing
 * manager becomes an ordinary error before the restart task is entered. Separately, asks an engine
 * for its status and passes the answer to the idle check that runtime changes depend on.
 */
#include "app/runtimes/engine_restart.hpp"

#include <string>

#include "app/engine/engine_documents.hpp"
#include "app/engine/request_link.hpp"
#include "app/runtimes/runtime_command_frame.hpp"
#include "core/exception_text.hpp"

namespace qor::app::runtimes {
namespace {

constexpr std::string_view kRestartStopped = "The engine restart task stopped unexpectedly: ";

// The restart's launch result: the bridge's sentence, or why the task itself did not complete.
Result<engine::EngineLaunchResult> run_restart(engine::BackendManager* manager) {
  if (!manager) return fail(std::string(kRestartStopped) + "the engine supervisor is not running.");
  return run_catching(kRestartStopped, [&] { return engine::restart_engine_task(*manager); });
}

}  // namespace

Result<json::Value> restart_engine_after_selection(json::Value result, engine::BackendManager* manager,
                                                   std::atomic<bool>& reconnect) {
  // Raised before the restart begins, so other threads see it for the whole attempt. Only the
  // success branch lowers it; after a failed restart it stays set.
  reconnect.store(true, std::memory_order_seq_cst);
  Result<engine::EngineLaunchResult> launched = run_restart(manager);
  // Looked at only after the restart attempt, so the engine is restarted even when result turns
  // out not to be an object.
  json::Object* object = result.if_object();
  if (!object) return fail("The runtime manager returned an invalid selection result.");
  if (launched) {
    reconnect.store(false, std::memory_order_seq_cst);
    object->insert_or_assign("engineRestarted", true);
    object->insert_or_assign("engine", launched->to_json());
  } else {
    object->insert_or_assign("engineRestarted", false);
    object->insert_or_assign("engineRestartError", launched.error().message);
  }
  return result;
}

Status probe_engine_status(const engine::EngineContact& contact) {
  QOR_TRY(json::Value status, engine_link_for(contact).request({engine::EngineEndpoint::status, engine::HttpMethod::get}));
  return engine::check_engine_idle_for_runtime_change(status);
}

}  // namespace qor::app::runtimes
