#pragma once
// The operations the runner dispatches to. Each takes the run's context and its action's
// arguments and returns the result object, or the error that becomes the error line.
#include <string>
#include <vector>

#include "core/json_value.hpp"
#include "formats/runtime/runtime_manifest.hpp"
#include "manager/context.hpp"
#include "manager/manager_error.hpp"
#include "manager/messages.hpp"
#include "manager/request.hpp"
#include "store/catalog.hpp"

namespace qor::manager {

using OperationResult = Result<json::Value>;

// Steps several operations share.

// The store's catalog rebuilt from verified receipts for the run's host and publishers.
Result<store::VerifiedCatalog> rebuild_catalog(const ManagerContext& context);

// "manifest SHA-256 must be 64 lowercase hexadecimal characters" unless it is.
Status check_manifest_sha256(const std::string& manifest_sha256);

// The registry's target check of a runtime against the run's host, as a manager error.
Status check_runtime_compatible(const ManagerContext& context, const formats::RuntimeManifest& manifest);

// The operations that report their own progress get the action word (the lines' "operation") and
// the writer.

// One signed package verified, extracted and published; never activated.
OperationResult install_package(const ManagerContext& context, const std::string& package_path,
                                const std::string& expected_manifest_sha256, std::string_view operation,
                                ProgressWriter& writer);

// One installed runtime and what it depends on become the selection, once the health gate has
// passed every runtime the change brings in.
OperationResult activate_runtime(const ManagerContext& context, const std::string& manifest_sha256,
                                 std::string_view operation, ProgressWriter& writer);

// 1 to 16 packages published as one batch and activated as one set.
OperationResult install_baseline(const ManagerContext& context, const std::vector<BaselinePackageInput>& packages,
                                 const std::vector<std::string>& activation_order, std::string_view operation,
                                 ProgressWriter& writer);

// One consolidated baseline file, its identity checked by its whole-file digest, published and
// activated the same way.
OperationResult install_baseline_bundle(const ManagerContext& context, const std::string& baseline_path,
                                        const std::string& expected_baseline_sha256,
                                        const std::vector<std::string>& activation_order, std::string_view operation,
                                        ProgressWriter& writer);

// What is installed, and which runtimes the registry selects; a registry that cannot be read is
// reported inside the result.
OperationResult list_runtimes(const ManagerContext& context);

// A package's signature, publisher and inventory checked without extracting anything.
OperationResult inspect_package(const ManagerContext& context, const std::string& package_path);

OperationResult verify_deployment_action(const ManagerContext& context, const std::string& deployment_path);
OperationResult repair_deployment_action(const ManagerContext& context, const std::string& deployment_path);

// Returns the registry to the generation before the current one; no health gate runs.
OperationResult rollback_selection(const ManagerContext& context);

OperationResult uninstall_runtime(const ManagerContext& context, const std::string& manifest_sha256,
                                  const std::vector<CapabilityInput>& protected_capabilities,
                                  bool allow_rollback_loss);

OperationResult garbage_collect(const ManagerContext& context);

}  // namespace qor::manager
