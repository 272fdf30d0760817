#pragma once
// The steps the install operations share: the private staging folder, a package verified and
// extracted into it as the operator reviewed it, the checks a runtime passes before it is
// published, and the tail that activates a published baseline.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/runtime/package_extract.hpp"
#include "formats/runtime/runtime_manifest.hpp"
#include "manager/context.hpp"
#include "manager/messages.hpp"
#include "manager/operations.hpp"
#include "store/publication.hpp"

namespace qor::manager {

// Where the operation extracts: the store's runtime-staging (the store is created when missing).
// Every extraction folder there is the run's own while it lives and goes with everything in it on
// every road out of the operation; one that a killed run left is removed by the next run.
Result<std::filesystem::path> prepare_extraction_staging(const ManagerContext& context);

// The package verified against the trusted publishers and extracted into a folder of its own in
// staging; its signed manifest must be the one the operator reviewed.
Result<formats::ExtractedRuntimePackage> extract_reviewed_package(const ManagerContext& context,
                                                                        const std::filesystem::path& package,
                                                                        const std::string& expected_manifest_sha256,
                                                                        const std::filesystem::path& staging);

// Allowlisted by this manager, then built for this host.
Status check_installable(const ManagerContext& context, const formats::RuntimeManifest& manifest);

// The baseline installs' shared tail, after their batch publication: one catalog rebuild, the
// activation of the whole set (probing only what this operation newly installed), and the
// baseline result.
OperationResult activate_baseline(const ManagerContext& context, const std::vector<store::PublicationOutcome>& published,
                                  const std::vector<std::string>& activation_order, std::string_view operation,
                                  ProgressWriter& writer);

}  // namespace qor::manager
