#include "app/runtimes/engine_restart.hpp"

#include <exception>
#include <string>

#include "app/engine/engine_documents.hpp"
#include "app/engine/request_link.hpp"
#include "app/runtimes/runtime_command_frame.hpp"

namespace qor::app::runtimes {
namespace {

constexpr std::string_view kRestartStopped = "The engine restart task stopped unexpectedly: ";

// The restart task's outcome: the launch result, the bridge's sentence, or why the task itself
// did not complete.
struct RestartOutcome {
  Result<engine::EngineLaunchResult> launched = fail(std::string());
  bool completed = false;
};

RestartOutcome run_restart(engine::BackendManager* manager) {
  RestartOutcome outcome;
  if (!manager) {
    outcome.launched = fail(std::string(kRestartStopped) + "the engine supervisor is not running.");
    return outcome;
  }
  try {
    outcome.launched = engine::restart_engine_task(*manager);
    outcome.completed = true;
  } catch (const std::exception& e) {
    outcome.launched = fail(std::string(kRestartStopped) + e.what());
  }
  return outcome;
}

}  // namespace

Result<json::Value> restart_engine_after_selection(json::Value result, engine::BackendManager* manager,
                                                   std::atomic<bool>& reconnect) {
  reconnect.store(true, std::memory_order_seq_cst);
  RestartOutcome outcome = run_restart(manager);
  json::Object* object = result.if_object();
  if (!object) return fail("The runtime manager returned an invalid selection result.");
  if (outcome.completed && outcome.launched) {
    reconnect.store(false, std::memory_order_seq_cst);
    object->insert_or_assign("engineRestarted", true);
    object->insert_or_assign("engine", outcome.launched->to_json());
  } else {
    object->insert_or_assign("engineRestarted", false);
    object->insert_or_assign("engineRestartError", outcome.launched.error().message);
  }
  return result;
}

Status probe_engine_status(const engine::EngineContact& contact) {
  QOR_TRY(json::Value status, engine_link_for(contact).request({engine::EngineEndpoint::status, engine::HttpMethod::get}));
  return engine::check_engine_idle_for_runtime_change(status);
}

}  // namespace qor::app::runtimes
