/*
 * Runs each command on installed runtimes in the same order: maintenance admission, checks, one
 * broker request, redaction. List and verify pass false both to the admission and to the request;
 * the others pass true to both, and the two flags must agree. Selection changes add an engine
 * restart between the request and the redaction. The services must carry a coordinator, and for
 * selection changes a reconnect flag, since both are dereferenced without a test and default to
 * null.
 */
#include "app/runtimes/runtime_maintenance_commands.hpp"

#include <filesystem>
#include <string>

#include "app/engine/engine_documents.hpp"
#include "app/runtimes/engine_restart.hpp"

namespace qor::app::runtimes {
namespace {

json::Value action_of(std::string_view type) {
  json::Object action;
  action.push_back("type", type);
  return json::Value(std::move(action));
}

// The path goes in through native(), which on this platform is the path's own byte string, so it
// reaches the request without conversion.
json::Value deployment_action(std::string_view type, const std::filesystem::path& deployment) {
  json::Object action;
  action.push_back("type", type);
  action.push_back("deploymentPath", deployment.native());
  return json::Value(std::move(action));
}

// Runs a selection change and restarts the engine for the selection it committed.
Result<json::Value> change_selection(const RuntimeCommandServices& services, std::string_view operation_id,
                                     const json::Value& request, engine::BackendManager* manager) {
  // A refused or failed request returns here, so the engine is restarted only after a change that
  // succeeded.
  QOR_TRY(json::Value changed, run_runtime_request(services, operation_id, request, true));
  // The selection has already changed at this point, so an error from the restart does not mean
  // that the request failed. Redaction comes last so that it also covers what the restart reports.
  QOR_TRY(json::Value reported, restart_engine_after_selection(std::move(changed), manager, *services.reconnect));
  return redacted(services, std::move(reported));
}

}  // namespace

Result<json::Value> get_runtimes(const RuntimeCommandServices& services, std::string_view operation_id) {
  // The admission is never read again, but it needs a name: a temporary would be released at once,
  // not when the command returns.
  QOR_TRY(shell::RuntimeMaintenanceGrant admission, services.coordinator->acquire_runtime_maintenance(false));
  // Earlier grants go before the request is sent, so a list that fails does not leave the page
  // with grants from an older one.
  QOR_CHECK(services.grants->clear_runtime_deployment_grants());
  QOR_TRY(json::Value listed, run_runtime_request(services, operation_id, action_of("list"), false));
  return redacted(services, std::move(listed));
}

Result<json::Value> verify_installed_runtime(const RuntimeCommandServices& services, std::string_view operation_id,
                                             std::string_view deployment_grant) {
  QOR_TRY(shell::RuntimeMaintenanceGrant admission, services.coordinator->acquire_runtime_maintenance(false));
  // The page names the deployment by its grant alone, and the path is found here, so the page
  // neither needs nor supplies a path.
  QOR_TRY(std::filesystem::path deployment, services.grants->take_runtime_deployment_grant(deployment_grant));
  QOR_TRY(json::Value verified,
          run_runtime_request(services, operation_id, deployment_action("verify", deployment), false));
  return redacted(services, std::move(verified));
}

Result<json::Value> repair_installed_runtime(const RuntimeCommandServices& services, std::string_view operation_id,
                                             std::string_view deployment_grant) {
  QOR_TRY(shell::RuntimeMaintenanceGrant admission, services.coordinator->acquire_runtime_maintenance(true));
  // Checked before the grant is taken, so a refusal because of the engine leaves the grant
  // untouched.
  QOR_CHECK(engine::guard_runtime_change(services.engine));
  QOR_TRY(std::filesystem::path deployment, services.grants->take_runtime_deployment_grant(deployment_grant));
  QOR_TRY(json::Value repaired,
          run_runtime_request(services, operation_id, deployment_action("repair", deployment), true));
  return redacted(services, std::move(repaired));
}

Result<json::Value> activate_installed_runtime(const RuntimeCommandServices& services, std::string_view operation_id,
                                               std::string_view manifest_sha256, engine::BackendManager* manager) {
  QOR_TRY(shell::RuntimeMaintenanceGrant admission, services.coordinator->acquire_runtime_maintenance(true));
  QOR_CHECK(engine::guard_runtime_change(services.engine));
  // The identifier comes from the page and is checked before it is put into a request.
  QOR_CHECK(check_manifest_identity(manifest_sha256));
  json::Object request;
  request.push_back("type", "activate");
  request.push_back("manifestSha256", manifest_sha256);
  return change_selection(services, operation_id, json::Value(std::move(request)), manager);
}

// Names no target: the request carries only its type, unlike an activation, which sends the
// manifest digest.
Result<json::Value> rollback_runtime_selection(const RuntimeCommandServices& services, std::string_view operation_id,
                                               engine::BackendManager* manager) {
  QOR_TRY(shell::RuntimeMaintenanceGrant admission, services.coordinator->acquire_runtime_maintenance(true));
  QOR_CHECK(engine::guard_runtime_change(services.engine));
  return change_selection(services, operation_id, action_of("rollback"), manager);
}

Result<json::Value> uninstall_installed_runtime(const RuntimeCommandServices& services, std::string_view operation_id,
                                                std::string_view manifest_sha256, bool allow_rollback_loss) {
  QOR_TRY(shell::RuntimeMaintenanceGrant admission, services.coordinator->acquire_runtime_maintenance(true));
  // The other changing commands use guard_runtime_change, which accepts that no engine is running.
  // Here an engine has to answer, because its model list is needed for the request.
  QOR_CHECK(probe_engine_status(services.engine));
  QOR_TRY(json::Value models,
          engine_link_for(services.engine).request({engine::EngineEndpoint::models, engine::HttpMethod::get}));
  // Parsed before the request is built, so an unreadable model list stops the uninstall; it does
  // not go ahead with nothing protected.
  QOR_TRY(json::Value protected_capabilities, engine::parse_engine_model_registry(models));
  QOR_CHECK(check_manifest_identity(manifest_sha256));
  json::Object request;
  request.push_back("type", "uninstall");
  request.push_back("manifestSha256", manifest_sha256);
  request.push_back("protectedCapabilities", std::move(protected_capabilities));
  // The page's choice is passed on as it is; nothing here decides whether a rollback target would
  // be lost.
  request.push_back("allowRollbackLoss", allow_rollback_loss);
  QOR_TRY(json::Value removed, run_runtime_request(services, operation_id, json::Value(std::move(request)), true));
  return redacted(services, std::move(removed));
}

Result<json::Value> garbage_collect_runtimes(const RuntimeCommandServices& services, std::string_view operation_id) {
  QOR_TRY(shell::RuntimeMaintenanceGrant admission, services.coordinator->acquire_runtime_maintenance(true));
  // No running engine is enough: nothing then uses the files a collection removes. An uninstall
  // cut short leaves the list failing, so no engine can start until this run has settled it.
  QOR_CHECK(engine::guard_runtime_change(services.engine));
  // Only the type is sent, so the page has no say in what is collected.
  QOR_TRY(json::Value collected, run_runtime_request(services, operation_id, action_of("garbageCollect"), true));
  return redacted(services, std::move(collected));
}

}  // namespace qor::app::runtimes
