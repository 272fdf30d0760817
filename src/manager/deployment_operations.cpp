/*
 * Carries out the manager's actions on a single package or deployment and on the store as a whole,
 * and reports each as a JSON object. The actions that take a path check it first, then call the
 * formats or store layer with the context's trusted publishers. An error from that layer is
 * translated into a manager error, so a JSON result means the underlying call succeeded.
 */
#include "formats/runtime/package_archive.hpp"
#include "manager/allowlist.hpp"
#include "manager/operations.hpp"
#include "manager/request_path.hpp"
#include "manager/result_json.hpp"
#include "store/garbage_collection.hpp"
#include "store/lifecycle.hpp"
#include "store/registry.hpp"

namespace qor::manager {

// Reads a package and reports on it without installing it. Only a bad path or a package that fails
// inspection is an error; the manager's allowlist and the host's compatibility are answers within
// the result.
OperationResult inspect_package(const ManagerContext& context, const std::string& package_path) {
  QOR_TRY(auto path, validate_request_path(package_path, "runtime package path"));
  auto package = formats::inspect_runtime_package(path, context.trusted_publishers);
  if (!package) return fail(verification_failed(package.error()));
  // Neither refusal fails the inspection: both are reported.
  auto support = check_manager_allowlist(package->manifest);
  auto compatible = store::check_runtime_compatibility(context.host, package->manifest);
  json::Object o;
  o.push_back("package", package_summary_json(*package));
  o.push_back("supported", support.has_value());
  // Each flag is paired with its error: a supported package has supported true and an empty
  // supportError, an unsupported one has false and the refusal's text. The compatibility pair
  // works the same way, and the two are independent.
  o.push_back("supportError", support ? json::Value() : json::Value(support.error().message));
  o.push_back("compatible", compatible.has_value());
  o.push_back("compatibilityError", compatible ? json::Value() : json::Value(compatible.error().message));
  return json::Value(std::move(o));
}

// Succeeds only if the store accepts the deployment and this host can run it. There is no negative
// status in the result: whatever fails comes back as an error, so "verified" is the one value
// written.
OperationResult verify_deployment_action(const ManagerContext& context, const std::string& deployment_path) {
  QOR_TRY(auto path, validate_request_path(deployment_path, "runtime deployment path"));
  auto verified = store::verify_deployment(context.store_root, path, context.trusted_publishers);
  if (!verified) return fail(store_failed(verified.error()));
  // Has to follow the store's check, because the manifest it judges is part of that check's
  // result.
  QOR_CHECK(check_runtime_compatible(context, verified->runtime.manifest));
  json::Object o;
  o.push_back("deploymentPath", display_path(verified->path));
  o.push_back("manifestSha256", verified->manifest_sha256);
  o.push_back("status", "verified");
  return json::Value(std::move(o));
}

// Repairs first and judges compatibility second, so an error from here does not prove that the
// deployment was left unchanged.
OperationResult repair_deployment_action(const ManagerContext& context, const std::string& deployment_path) {
  QOR_TRY(auto path, validate_request_path(deployment_path, "runtime deployment path"));
  auto repaired = store::repair_deployment(context.store_root, path, context.trusted_publishers);
  if (!repaired) return fail(store_failed(repaired.error()));
  // Checked after the repair: an incompatible deployment is repaired, then reported.
  QOR_CHECK(check_runtime_compatible(context, repaired->deployment.runtime.manifest));
  json::Object o;
  o.push_back("deploymentPath", display_path(repaired->deployment.path));
  o.push_back("disposition", std::string(repaired->disposition()));
  o.push_back("manifestSha256", repaired->deployment.manifest_sha256);
  return json::Value(std::move(o));
}

// Works on the whole store, so it takes no path. The trusted publishers are passed along because
// the store call needs them, and the two totals are reported as it returned them.
OperationResult garbage_collect(const ManagerContext& context) {
  auto collected = store::garbage_collect_store(context.store_root, context.trusted_publishers);
  if (!collected) return fail(store_failed(collected.error()));
  json::Object o;
  o.push_back("bytesReclaimed", json::Value(collected->bytes_reclaimed));
  o.push_back("objectsRemoved", json::Value(collected->objects_removed));
  return json::Value(std::move(o));
}

}  // namespace qor::manager
