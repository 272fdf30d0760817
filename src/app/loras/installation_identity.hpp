#pragma once
// The names of an installed LoRA: the base name a package's file name gives (else its loraId),
// the installation identity that adds the first 12 hexadecimal digits of its manifest SHA-256,
// the check that a package may complete a recovery entry, and the lookup of an installation by
// its installationId.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/studio/lora_library.hpp"
#include "core/result.hpp"

namespace qor::app::loras {

struct LoraInstallationNames {
  std::string base_name;        // the slug of the file's stem, else the loraId
  std::string installation_id;  // base name cut to 51 characters, "-", 12 digest digits
};

// "The reviewed LoRA package identity is invalid." unless the digest is 64 hexadecimal digits of
// either case; "Select a valid installed LoRA." when the base name or the identity breaks the
// installation identity rule (a base name whose 51st character is "-" gives "--").
//
// The slug takes the stem (the name up to its last ".", unless that is its first character),
// keeps ASCII letters (lowered) and digits, joins the runs between them with one "-", stops
// growing at 64 characters and drops a final "-".
Result<LoraInstallationNames> derive_lora_installation_id(std::string_view package_file_name,
                                                          std::string_view lora_id,
                                                          std::string_view manifest_sha256);

// Succeeds when the recovery identity is the package's derived base name or installation
// identity: "Select a valid installed LoRA." for an identity that breaks the rule, the
// derivation's failure, or "Choose the original LoRA package whose filename created this recovery
// entry.".
Status check_recovery_entry(std::string_view package_file_name, std::string_view lora_id,
                            std::string_view manifest_sha256, std::string_view recovery_installation_id);

using studio::ManagedLora;

// The installation named installation_id in the managed root: the identity rule ("Select a valid
// installed LoRA."), the prepared root (its failure), a plain folder of that name ("The selected
// managed LoRA is missing or unsafe." otherwise) and its verified receipt (its failure). The
// payload is not read.
Result<ManagedLora> find_managed_lora(const std::filesystem::path& managed_root, std::string_view installation_id);

}  // namespace qor::app::loras
