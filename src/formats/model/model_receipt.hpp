#pragma once
// The signed install receipt of a model package: written into the install's staging folder before
// it is published, verified before an installed copy is trusted, and read leniently for removal
// (which also accepts the bare manifests that earlier versions wrote).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/ed25519.hpp"
#include "core/result.hpp"
#include "formats/model/model_records.hpp"

namespace qor::formats::model_bundle {

inline constexpr std::uint32_t kInstallReceiptSchemaVersion = 2;
inline constexpr std::size_t kMaxSignedManifestBytes = 4194304;

// What a receipt repeats of its package, and what a verified receipt gives back.
struct SignedModelManifest {
  Manifest manifest;           // parsed from manifest_bytes
  std::string manifest_bytes;  // the exact signed bytes of "qormodel/manifest.json"
  Ed25519Signature signature{};
  Ed25519PublicKey public_key{};
  bool operator==(const SignedModelManifest&) const = default;
};

using VerifiedInstallReceipt = SignedModelManifest;

// The receipt record of a package: schema version 2 and the base64 of its bytes, signature and key.
InstallReceipt make_install_receipt(const SignedModelManifest& package);

// Pretty JSON in declared order, without a final line end.
std::string encode_model_install_receipt(const InstallReceipt& receipt);

// Writes staging/".qormodel-install.json" through a ".partial" created new, flushed and renamed
// over the final name. Fails with "model staging directory is missing", "model staging already
// contains an install receipt" or the system's text (a failed write leaves the ".partial").
Status stage_model_install(const std::filesystem::path& staging, const SignedModelManifest& package);

// Reads the folder's receipt (read_model_install_receipt) and verifies it: schema, base64 forms
// and sizes, the publisher key, the signature over the signed bytes, the receipt's manifest equal
// to the signed one, and check_model_manifest. The key is the one the receipt carries.
Result<VerifiedInstallReceipt> verify_model_install_receipt(const std::filesystem::path& folder);

// The verification of receipt bytes already read.
Result<VerifiedInstallReceipt> verify_install_receipt_bytes(std::string_view bytes);

// The manifest of the folder's receipt for removal: the verified one, else a legacy bare manifest
// of format "qormodel" version 1 whose file paths are all portable.
Result<Manifest> read_model_receipt_manifest(const std::filesystem::path& folder);

// The legacy reading of receipt bytes (a bare manifest).
Result<Manifest> legacy_receipt_manifest(std::string_view bytes);

}  // namespace qor::formats::model_bundle
