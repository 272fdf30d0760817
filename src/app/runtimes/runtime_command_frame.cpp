/*
 * Gives the runtime commands their common steps: a request goes through the broker under the
 * caller's operation identifier, and its result passes redaction before it is returned.
 */
#include "app/runtimes/runtime_command_frame.hpp"

#include <string>

#include "app/runtimes/deployment_redaction.hpp"

namespace qor::app::runtimes {

engine::EngineLink engine_link_for(const engine::EngineContact& contact) {
  engine::EngineLinkOptions options;
  options.base_address = contact.base_address();
  options.credential = contact.credential;
  return engine::EngineLink(std::move(options));
}

Result<json::Value> run_runtime_request(const RuntimeCommandServices& services, std::string_view operation_id,
                                        const json::Value& request, bool mutating) {
  const json::Value* type = request.find("type");
  // A missing or non-string type becomes an empty action, which is not among the runtime actions.
  const std::string action = type && type->if_string() ? *type->if_string() : std::string();
  return services.broker->run_runtime_operation(operation_id, action, request, mutating);
}

Result<json::Value> redacted(const RuntimeCommandServices& services, json::Value result) {
  // Edits result in place, so a failed redaction must end in its error and not in a partly
  // redacted value.
  QOR_CHECK(redact_runtime_deployments(result, services.roots, *services.grants));
  return result;
}

}  // namespace qor::app::runtimes
