#pragma once
// The install receipt kept in every installed LoRA's folder: the signed manifest, its signature
// and the publisher key, so the installation can be proved genuine at any later time without the
// package file. Also the rule for the package file name a receipt records.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::formats {

inline constexpr std::string_view kLoraInstallReceiptName = ".qorlora-install.json";
inline constexpr std::size_t kMaxLoraInstallReceiptBytes = 16777216;

// A receipt that verified. Its first five fields are an inspected package's, so code written for
// an inspected package serves a verified receipt too; publisher_trusted is always true, as the
// receipt's key is the key the installation was made with.
struct VerifiedLoraReceipt : InspectedLoraPackage {
  std::optional<std::string> package_file_name;  // absent for schema 1

  bool operator==(const VerifiedLoraReceipt&) const = default;
};

// Whether text may be recorded as a package's file name: not empty and not padded with white
// space, under 256 characters, no control character, none of "/", ":" and "\", not "." or "..",
// and an extension that is "qorlora" in any letter case (".qorlora" alone has none).
bool is_valid_lora_package_file_name(std::string_view text);

// The schema-2 receipt of an installation of the package under that file name.
lora_bundle::InstallReceipt make_lora_install_receipt(const InspectedLoraPackage& package,
                                                      std::string package_file_name);

// Verifies the receipt bytes, in this order: the record ("invalid LoRA install receipt: " and the
// reader's text), the schema and its file name ("invalid LoRA install receipt provenance",
// "invalid LoRA package filename in install receipt", "unsupported LoRA install receipt"), the
// three base64 members ("LoRA receipt manifest|signature|public key is not valid base64"), the
// key and signature sizes, the key ("LoRA receipt public key is invalid", also for the eight
// small-order keys), the signature ("LoRA receipt signature verification failed"), the signed
// manifest ("invalid signed LoRA receipt manifest: " and the reader's text), the receipt's copy of
// it ("LoRA receipt manifest was altered"), then every manifest rule under the key.
Result<VerifiedLoraReceipt> verify_lora_install_receipt(std::string_view bytes);

// Reads the directory's receipt (at most 16 MiB, never through a link, labelled "LoRA install
// receipt") and verifies it.
Result<VerifiedLoraReceipt> read_lora_install_receipt(const std::filesystem::path& directory);

// The same with the directory already open.
Result<VerifiedLoraReceipt> read_lora_install_receipt_at(int directory);

struct ReceiptManifest {
  lora_bundle::Manifest manifest;
  std::optional<std::string> package_file_name;
};

// The verified receipt's manifest and file name, without looking at the payload.
Result<ReceiptManifest> read_installed_lora_receipt_manifest(const std::filesystem::path& directory);

// The installation's manifestSha256, from its verified receipt alone.
Result<std::string> installed_lora_manifest_sha256(const std::filesystem::path& directory);

}  // namespace qor::formats
