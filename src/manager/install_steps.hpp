#pragma once
// The steps the install operations share: the private staging folder, a package verified and
// extracted into it as the operator reviewed it, the checks a runtime passes before it is
// published, and the tail that activates a published baseline.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/package_extract.hpp"
#include "formats/runtime_manifest.hpp"
#include "manager/context.hpp"
#include "manager/messages.hpp"
#include "manager/operations.hpp"
#include "platform/owned_dir.hpp"
#include "store/publication.hpp"

namespace qor::manager {

// A new owner-only folder ".tmp" + six random characters in the system's temporary folder,
// removed with everything in it when dropped, on every road out of an operation.
ManagerResult<platform::OwnedDir> create_private_staging();

// The package verified against the trusted publishers and extracted below staging; its signed
// manifest must be the one the operator reviewed.
ManagerResult<formats::ExtractedRuntimePackage> extract_reviewed_package(const ManagerContext& context,
                                                                        const std::filesystem::path& package,
                                                                        const std::string& expected_manifest_sha256,
                                                                        const platform::OwnedDir& staging);

// Allowlisted by this manager, then built for this host.
ManagerStatus check_installable(const ManagerContext& context, const formats::RuntimeManifest& manifest);

// The baseline installs' shared tail, after their batch publication: one catalog rebuild, the
// activation of the whole set (probing only what this operation newly installed), and the
// baseline result.
OperationResult activate_baseline(const ManagerContext& context, const std::vector<store::PublicationOutcome>& published,
                                  const std::vector<std::string>& activation_order, std::string_view operation,
                                  ProgressWriter& writer);

}  // namespace qor::manager
