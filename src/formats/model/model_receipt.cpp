/*
 * Writes the receipt that ties an installed model folder to its signed manifest, and reads it
 * back. Writing stores the signed bytes, signature and key as base64 beside a readable manifest.
 * Verification decodes them, checks the signature, parses the signed bytes and requires the
 * readable copy to match, so the signed bytes are the authority. Reading for removal tries
 * verification first and then takes the same bytes as a bare manifest.
 */
#include "formats/model/model_receipt.hpp"

#include <algorithm>
#include <utility>

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "formats/archive/portable_path.hpp"
#include "formats/keys/publisher_key.hpp"
#include "formats/model/model_manifest.hpp"
#include "formats/model/model_receipt_file.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::formats::model_bundle {
namespace {

constexpr const char* kUnsupportedFormat = "The installed package receipt has an unsupported format.";

}  // namespace

InstallReceipt make_install_receipt(const SignedModelManifest& package) {
  // The original bytes are encoded, not the parsed manifest written out again: a different layout
  // or a dropped unknown key would no longer match the signature.
  return InstallReceipt{kInstallReceiptSchemaVersion, package.manifest, base64_encode(as_bytes(package.manifest_bytes)),
                        base64_encode(package.signature), base64_encode(package.public_key)};
}

std::string encode_model_install_receipt(const InstallReceipt& receipt) {
  json::Writer w(json::Style::pretty);
  receipt.write_json_pretty(w);
  return std::move(w).take();
}

Status stage_model_install(const std::filesystem::path& staging, const SignedModelManifest& package) {
  // Every later step works relative to this descriptor, so all of them act on the same folder even
  // if its path is renamed meanwhile.
  auto dir = platform::open_dir(staging);
  if (!dir) return fail("model staging directory is missing");
  const std::string text = encode_model_install_receipt(make_install_receipt(package));
  // Anything at the final name counts, a dangling link included.
  auto existing = platform::stat_at(dir->get(), kInstallReceiptName);
  if (existing) return fail("model staging already contains an install receipt");
  // Only "not found" lets the install go on; another error leaves it unknown whether a receipt
  // exists.
  if (!existing.error().not_found()) return fail(existing.error());
  auto partial = platform::create_new_at(dir->get(), kInstallReceiptPartialName, 0644);
  if (!partial) return fail(partial.error());
  // The descriptor stays open until the rename is done.
  if (auto s = platform::write_all(partial->get(), text); !s) return fail(s.error());
  // The content is flushed before the rename, so that a crash cannot leave the final name on a
  // half-written receipt.
  if (auto s = platform::sync_fd(partial->get()); !s) return fail(s.error());
  if (auto s = platform::rename_at(dir->get(), kInstallReceiptPartialName, dir->get(), kInstallReceiptName); !s) {
    return fail(s.error());
  }
  // Flushing the folder makes the rename itself durable. If this fails, the error is returned
  // although the receipt already has its final name.
  if (auto s = platform::sync_fd(dir->get()); !s) return fail(s.error());
  return {};
}

Result<VerifiedInstallReceipt> verify_install_receipt_bytes(std::string_view bytes) {
  // A bare manifest has no "schemaVersion" and ends here. Broken JSON gets the same sentence,
  // since the parse error is not looked at.
  auto receipt = InstallReceipt::json_record().parse(bytes);
  if (!receipt) {
    return fail(
        "This package has a legacy unsigned receipt. Reinstall it from its original .qormodel file to restore "
        "Verify and Repair.");
  }
  if (receipt->schema_version != kInstallReceiptSchemaVersion) return fail(kUnsupportedFormat);
  auto signed_bytes = base64_decode(receipt->signed_manifest);
  if (!signed_bytes) return fail("The installed package receipt contains an invalid signed manifest.");
  // The limit applies to the decoded bytes. A manifest of the full 4194304 bytes takes 5592408
  // base64 characters, which still fits a receipt file of 8388608 bytes.
  if (signed_bytes->size() > kMaxSignedManifestBytes) {
    return fail("The installed package signed manifest exceeds its allowed size.");
  }
  auto signature = base64_decode(receipt->signature);
  if (!signature) return fail("The installed package receipt contains an invalid signature.");
  auto key_bytes = base64_decode(receipt->public_key);
  if (!key_bytes) return fail("The installed package receipt contains an invalid public key.");
  QOR_TRY(const PackageSignature signed_by,
          check_signature(as_text(*signed_bytes), as_text(*signature), as_text(*key_bytes),
                          {"The installed package public key must be exactly 32 bytes.",
                           "The installed package signature must be exactly 64 bytes.",
                           "The installed package publisher key is invalid.",
                           "The installed package receipt signature is invalid."}));
  VerifiedInstallReceipt out;
  out.signature = signed_by.signature;
  out.public_key = signed_by.key;
  out.manifest_bytes.assign(as_text(*signed_bytes));
  auto manifest = parse_model_manifest(out.manifest_bytes);
  if (!manifest) return fail("The signed installed manifest is invalid: " + manifest.error().message);
  // Parsed fields are compared, not text: other spacing or an unknown key in the readable copy
  // passes, while a changed size or a reordered file list does not.
  if (receipt->manifest != *manifest) return fail("The installed package receipt manifest was altered.");
  if (auto checked = check_model_manifest(*manifest, out.public_key); !checked) {
    return fail("The installed package manifest is invalid: " + checked.error().message);
  }
  out.manifest = std::move(manifest).value();
  return out;
}

Result<VerifiedInstallReceipt> verify_model_install_receipt(const std::filesystem::path& folder) {
  QOR_TRY(std::string bytes, read_model_install_receipt(folder));
  return verify_install_receipt_bytes(bytes);
}

Result<Manifest> legacy_receipt_manifest(std::string_view bytes) {
  auto manifest = parse_model_manifest(bytes);
  if (!manifest) return fail("The installed package receipt is invalid: " + manifest.error().message);
  if (manifest->format != "qormodel" || manifest->format_version != 1) return fail(kUnsupportedFormat);
  // No signature stands behind a bare manifest, so its paths are checked here before a caller uses
  // them for removal.
  for (const FileRecord& file : manifest->files) QOR_CHECK(check_portable_payload_path(file.path));
  return std::move(manifest).value();
}

Result<Manifest> read_model_receipt_manifest(const std::filesystem::path& folder) {
  // One read serves both readings: a receipt that fails verification is read as a legacy one.
  QOR_TRY(std::string bytes, read_model_install_receipt(folder));
  // The verification error is dropped, so the caller sees the legacy reading's error. An envelope
  // that failed does not normally pass as legacy, because its "format" and "packageId" sit under
  // "manifest" and not at the top level.
  if (auto verified = verify_install_receipt_bytes(bytes)) return std::move(verified->manifest);
  return legacy_receipt_manifest(bytes);
}

}  // namespace qor::formats::model_bundle
