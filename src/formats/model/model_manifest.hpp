#pragma once
// The rules a model package's signed manifest obeys before the package is accepted, and the
// names that tie its file list to an installed model folder. All pure.
#include <string>
#include <string_view>

#include "core/ed25519.hpp"
#include "core/result.hpp"
#include "formats/model/model_records.hpp"

namespace qor::formats::model_bundle {

// What the installer writes into an installed model folder; a package may not carry these names
// at the top of its payload.
inline constexpr std::string_view kInstallReceiptName = ".qormodel-install.json";
inline constexpr std::string_view kInstallReceiptPartialName = ".qormodel-install.json.partial";
inline constexpr std::string_view kLicenseAcceptanceName = ".qormodel-license-acceptance.json";
inline constexpr std::string_view kLicenseAcceptancePartialName = ".qormodel-license-acceptance.json.partial";

// The descriptive members, in a fixed order; the first rule broken gives its sentence.
Status validate_model_manifest(const Manifest& manifest);

// Format and version, the publisher key id against the signing key, validate_model_manifest, then
// the file list (portable, unreserved, unique and collision-free paths, SHA-256 digests, the
// payload byte total) and the presence of the intake and licence files in it.
Status check_model_manifest(const Manifest& manifest, const Ed25519PublicKey& publisher_key);

// True exactly for the runtimes whose packages run on the processor.
bool is_cpu_model_runtime(std::string_view runtime_id);

// The name a manifest path is installed under, for collision checks: one leading "payload/"
// removed, ASCII letters lower-cased.
std::string installed_path_key(std::string_view path);

}  // namespace qor::formats::model_bundle
