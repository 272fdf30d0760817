#pragma once
// The engine around runtime changes: after an activation or a rollback the running engine no
// longer matches the selection, so it is restarted (the reconnect flag holds off generations
// meanwhile) and the outcome is added to the result; before an uninstall the engine must answer
// and be idle, since the uninstall removes files a busy engine could be using and takes the
// runtimes to protect from the engine's model list.
#include <atomic>

#include "app/engine/backend_manager.hpp"
#include "app/engine/engine_probe.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::runtimes {

// Sets reconnect, restarts the engine through manager (null: the supervisor is not running) and
// adds "engineRestarted" with "engine" or "engineRestartError" to result. A failed restart fails
// nothing; only a result that is not an object does. reconnect is cleared after a restart only.
Result<json::Value> restart_engine_after_selection(json::Value result, engine::BackendManager* manager,
                                                   std::atomic<bool>& reconnect);

// The engine's status (GET /api/status) must come back and be idle for a runtime change.
Status probe_engine_status(const engine::EngineContact& contact);

}  // namespace qor::app::runtimes
