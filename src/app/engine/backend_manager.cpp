/*
 * Decides whether the engine on the configured port can be reused, must be stopped or has to be
 * launched, and waits until a launched one reports ready. One procedure probes the port up to
 * three times: against the recorded identity, against the bundled script's build id and, once the
 * runtime catalog is loaded, against the catalog's selection. The launch is reached only when no
 * probe ends the procedure with a reuse or a refusal. launch_guard_ serialises these procedures,
 * child_slot_ keeps the launched process, and identity_slot_ keeps the selection last accepted,
 * which lets a later call take the short path.
 */
#include "app/engine/backend_manager.hpp"

#include <iostream>
#include <thread>

#include "app/engine/engine_log.hpp"
#include "app/engine/engine_stop.hpp"
#include "app/engine/listener_owner.hpp"
#include "app/engine/python_bytecode.hpp"
#include "core/exception_text.hpp"

namespace qor::app::engine {
namespace fs = std::filesystem;

// A missing registry generation is written as an explicit null, while backend, log and python are
// left out when unset. "ok" is constant because a failure travels as the error of the Result and
// never reaches this object.
json::Value EngineLaunchResult::to_json() const {
  json::Object out;
  out.push_back("ok", json::Value(true));
  out.push_back("started", json::Value(started));
  out.push_back("url", json::Value(url));
  out.push_back("engineBuildId", json::Value(engine_build_id));
  out.push_back("runtimeFingerprint", json::Value(runtime_fingerprint));
  out.push_back("runtimeRegistryGeneration",
                runtime_registry_generation ? json::Value(*runtime_registry_generation) : json::Value());
  if (backend) out.push_back("backend", json::Value(backend->string()));
  if (log) out.push_back("log", json::Value(log->string()));
  if (python) out.push_back("python", json::Value(python->string()));
  return json::Value(std::move(out));
}

BackendManager::BackendManager(BackendSettings settings) : settings_(std::move(settings)) {
  // ensure_running dereferences the catalog without a check, so it must be set here.
  if (!settings_.catalog) settings_.catalog = std::make_shared<EmptyRuntimeCatalog>();
  // The pointer may lead into this object itself, so a member-wise copy would go on using the
  // first object's flag; the deleted copy operations rule that out.
  if (!settings_.reconnect_flag) settings_.reconnect_flag = &own_reconnect_flag_;
}

std::string BackendManager::already_used() const { return foreign_port_message(contact().port); }

std::string BackendManager::already_accepting() const {
  return "Port " + std::to_string(contact().port) +
         " is already accepting connections but did not return an authorized AI Qor Studio status. Close the "
         "existing process and try again.";
}

void BackendManager::clear_reconnect_flag() { settings_.reconnect_flag->store(false, std::memory_order_release); }

EngineLaunchResult BackendManager::result(bool started, const std::string& build_id, const std::string& fingerprint,
                                          std::optional<std::uint64_t> generation) const {
  EngineLaunchResult out;
  out.started = started;
  out.url = contact().base_address();
  out.engine_build_id = build_id;
  out.runtime_fingerprint = fingerprint;
  out.runtime_registry_generation = generation;
  return out;
}

// The copy is made while the temporary lock still lives, so a later record_launch does not change
// what the caller holds.
std::optional<EngineIdentity> BackendManager::identity() { return *identity_slot_.lock_even_if_broken(); }

std::optional<EngineIdentity> BackendManager::matches_running_engine(const EngineStatus& status,
                                                                     std::string_view build_id) {
  std::optional<EngineIdentity> recorded = identity();
  // Both comparisons are needed: the record may stem from another build of the script, and the
  // engine now on the port may not be the one recorded.
  if (!recorded || recorded->engine_build_id != build_id || !engine_build_id_matches(status, build_id)) {
    return std::nullopt;
  }
  const json::Value* selection = status.find("runtimeSelection");
  if (!selection || !selection->is_object()) return std::nullopt;
  const json::Value* fingerprint = selection->find("fingerprint");
  const std::string* text = fingerprint ? fingerprint->if_string() : nullptr;
  if (!text || *text != recorded->runtime_fingerprint) return std::nullopt;
  const json::Value* generation = selection->find("registryGeneration");
  if (!generation) return std::nullopt;
  // The generation must agree in kind as well as in value: a recorded 7 needs an unsigned 7, and a
  // record without a generation needs an explicit null. A status that lacks the member has already
  // been refused above.
  if (recorded->registry_generation) {
    const std::uint64_t* n = generation->if_unsigned();
    if (!n || *n != *recorded->registry_generation) return std::nullopt;
  } else if (!generation->is_null()) {
    return std::nullopt;
  }
  return recorded;
}

void BackendManager::record_launch(std::string_view build_id, const RuntimeLaunchCatalog& catalog) {
  *identity_slot_.lock_even_if_broken() =
      EngineIdentity{catalog.registry_generation, std::string(build_id), catalog.fingerprint};
}

// The analysis is asked to stop first, whatever it answers; the shutdown and the wait decide.
Status BackendManager::stop_idle_engine() {
  (void)cancel_engine_analysis(contact());
  // A refused request returns here, so the wait starts only after the engine has taken the
  // shutdown request.
  QOR_CHECK(request_engine_shutdown(contact()));
  return wait_for_engine_exit(contact());
}

Result<EngineLaunchResult> BackendManager::ensure_running() {
  // Held until this function returns, launch_and_wait included, so an overlapping call can block
  // for the whole readiness wait.
  auto guard = launch_guard_.lock_or("The backend launch guard is unavailable.");
  if (!guard) return fail(std::move(guard).error());

  // Both steps come before the first probe, so a missing or unreadable script fails the call
  // before a running engine is touched.
  QOR_TRY(fs::path script, locate_bundled_engine(settings_.launch.runtime_folder()));
  QOR_TRY(std::string build_id, engine_build_id(script));

  // An engine this program launched or adopted, still on the recorded selection.
  StatusProbe first = fetch_engine_status(contact());
  if (first.foreign()) return fail(already_used());
  if (first.status && validate_engine_status(*first.status)) {
    // This short path answers from the record alone and skips both the bytecode clean-up and the
    // catalog load.
    if (auto recorded = matches_running_engine(*first.status, build_id)) {
      clear_reconnect_flag();
      return result(false, build_id, recorded->runtime_fingerprint, recorded->registry_generation);
    }
  }

  // Anything else on the port: this build goes on to the selection check; an idle engine of
  // another build is stopped; the rest is refused.
  StatusProbe second = fetch_engine_status(contact());
  // No usable answer has two meanings, and the port test separates them: a port that accepts
  // connections is occupied and refused, a closed one is free and the procedure goes on.
  if (!second.answered()) {
    if (engine_port_accepts(contact().port)) return fail(already_accepting());
  } else if (second.foreign()) {
    return fail(already_used());
  } else if (validate_engine_status(*second.status) && engine_build_id_matches(*second.status, build_id)) {
    // Compared with the catalog below.
  } else if (engine_supports_idle_shutdown(*second.status) && engine_is_idle(*second.status)) {
    QOR_CHECK(stop_idle_engine());
  } else {
    return fail(stale_engine_message(*second.status));
  }

  // Runs after the refusals above, so a foreign listener or a busy engine of another build ends
  // the call before files are removed, and before the catalog load, which is to verify the tree
  // without those files.
  auto cleaned = clean_python_runtime_root(settings_.launch.paths.runtime_deployment_root);
  if (!cleaned) return fail(std::move(cleaned).error());
  if (*cleaned != 0) {
    std::ostream& err = settings_.err ? *settings_.err : std::cerr;
    err << "[runtime] removed " << *cleaned << " unreceipted Python bytecode files before catalog verification\n";
    err.flush();
  }
  QOR_TRY(RuntimeLaunchCatalog catalog, settings_.catalog->load_runtime_launch_catalog());

  // An engine of this build with the catalog's selection is adopted (also one left by an earlier
  // run of this program).
  StatusProbe third = fetch_engine_status(contact());
  // Probed again because the clean-up and the load take time and an engine may have come or gone
  // meanwhile. An engine of this build with another selection is also settled here: idle, it is
  // stopped and replaced; busy, it is refused.
  if (third.answered()) {
    if (third.foreign()) return fail(already_used());
    const EngineStatus& status = *third.status;
    if (validate_engine_status(status) && engine_build_id_matches(status, build_id) &&
        engine_selection_matches(catalog, status)) {
      // Recording the adopted engine lets the next call match it at the first probe.
      record_launch(build_id, catalog);
      clear_reconnect_flag();
      return result(false, build_id, catalog.fingerprint, catalog.registry_generation);
    }
    if (!(engine_supports_idle_shutdown(status) && engine_is_idle(status))) return fail(stale_engine_message(status));
    QOR_CHECK(stop_idle_engine());
  }
  // Covers an unanswered third probe as well as a port still in use after the stop, so a launch is
  // tried only when nothing accepts connections.
  if (engine_port_accepts(contact().port)) return fail(already_accepting());
  return launch_and_wait(catalog, script, build_id);
}

Result<EngineLaunchResult> BackendManager::launch_and_wait(const RuntimeLaunchCatalog& catalog, const fs::path& script,
                                                           const std::string& build_id) {
  {
    auto slot = child_slot_.lock_even_if_broken();
    if (*slot) {
      // Only a child known to have ended is dropped. One that still runs, or whose state could not
      // be read, stays in the slot until the new engine has been spawned.
      auto ended = (*slot)->process.try_wait();
      if (ended && *ended) slot->reset();
    }
  }
  QOR_TRY(SpawnedEngine spawned, spawn_engine_process(catalog, script, build_id, settings_.launch));
  // Taken after the spawn, so the time spent on spawning does not shorten the readiness wait.
  auto start = std::chrono::steady_clock::now();
  {
    auto slot = child_slot_.lock_even_if_broken();
    slot->reset();  // an engine still held is let go first: its lifetime pipe closes
    *slot = std::move(spawned.child);
  }

  std::string log_text = spawned.log.string();
  auto deadline = start + settings_.readiness_wait;
  while (true) {
    // With the defaults of 10,000 ms and 150 ms steps there are at most 67 rounds, at 0, 150 and
    // so on to 9,900 ms; slow probes make them fewer. On a time-out the child stays in
    // child_slot_, so an engine that becomes ready late can still be adopted by a later call.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("AI Qor Studio's engine did not become ready. See " + log_text + ".");
    }
    std::optional<EngineStatus> ready = check_engine_ready(contact(), build_id);
    // A ready engine of the right build but with another selection is not accepted; the loop goes
    // on until the deadline or the child's exit.
    if (ready && engine_selection_matches(catalog, *ready)) {
      record_launch(build_id, catalog);
      clear_reconnect_flag();
      EngineLaunchResult out = result(true, build_id, catalog.fingerprint, catalog.registry_generation);
      out.backend = script;
      out.log = spawned.log;
      out.python = spawned.python;
      return out;
    }
    // The status is copied out so that the lock is released before the message is built or the
    // thread sleeps.
    std::optional<platform::ExitStatus> exited;
    {
      auto slot = child_slot_.lock_even_if_broken();
      if (*slot) {
        auto ended = (*slot)->process.try_wait();
        if (ended && *ended) {
          exited = **ended;
          slot->reset();
        }
      }
    }
    if (exited) {
      return fail("AI Qor Studio's engine exited during startup (" + exit_status_text(*exited) + "). See " +
                  log_text + ".");
    }
    std::this_thread::sleep_for(kReadinessStep);
  }
}

// Unlike ensure_running, this stops an idle engine without comparing its build or selection. Each
// failure leaves the reconnect flag as it was; only a later success in ensure_running clears it.
Result<EngineLaunchResult> BackendManager::restart_after_runtime_change() {
  StatusProbe probe = fetch_engine_status(contact());
  // ensure_running tells a free port from an occupied one, so the unanswered case needs no
  // handling here.
  if (!probe.answered()) return ensure_running();
  if (probe.foreign()) {
    return fail("Port " + std::to_string(contact().port) +
                " is used by another application, so the engine could not restart.");
  }
  if (!engine_is_idle(*probe.status)) {
    return fail("The runtime selection changed, but the engine is no longer idle. Restart the app before generating.");
  }
  QOR_CHECK(request_engine_shutdown(contact()));
  // The wait must finish first, or the probes in ensure_running could still meet the old engine.
  QOR_CHECK(wait_for_engine_exit(contact()));
  return ensure_running();
}

void BackendManager::stop_at_exit() { stop_engine_at_exit(contact()); }

Result<EngineLaunchResult> ensure_backend_task(BackendManager& manager) {
  // An exception becomes a failed result with this prefix, so the caller has one error path to
  // handle.
  return run_catching("The backend recovery task stopped unexpectedly: ", [&] { return manager.ensure_running(); });
}

Result<EngineLaunchResult> restart_engine_task(BackendManager& manager) { return manager.restart_after_runtime_change(); }

void engine_start_thread(BackendManager& manager) {
  // Best effort: the front end brings the engine up through ensure_backend_running when this
  // fails, and the log keeps why it did.
  auto started = run_catching("the start stopped unexpectedly: ", [&] { return manager.ensure_running(); });
  if (started) return;
  (void)append_backend_log_line(manager.folders(), std::string(kEngineStartFailed) + started.error().message);
}

}  // namespace qor::app::engine
