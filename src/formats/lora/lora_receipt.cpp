/*
 * Builds the receipt that records an installed LoRA package and verifies such a receipt when it is
 * read back. Verification goes from the outer record inwards: parse, provenance, base64,
 * signature, and only then the signed manifest and its content rules. The readers fetch the bytes
 * by folder path or open folder descriptor and all end in verify_lora_install_receipt, so none
 * returns data from a receipt that failed a check.
 */
#include "formats/lora/lora_receipt.hpp"


#include "core/base64.hpp"
#include "core/text.hpp"
#include "formats/keys/publisher_key.hpp"
#include "formats/lora/lora_bounded_file.hpp"
#include "formats/lora/lora_manifest.hpp"

namespace qor::formats {
namespace {

// The version written into new receipts; check_provenance also accepts version 1 when reading.
constexpr std::uint32_t kReceiptSchemaVersion = 2;
constexpr std::size_t kMaxFileNameChars = 255;
constexpr std::string_view kReceiptLabel = "LoRA install receipt";

// The extension as a path library reads it: what follows the last ".", unless nothing but the
// name's leading dot comes before it.
std::optional<std::string_view> extension_of(std::string_view name) {
  // "pack.v2.qorlora" gives "qorlora", "pack." gives an empty extension, and ".qorlora" gives
  // none, so a bare extension is not accepted as a package name.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The version and the file name must agree: version 1 must not carry a name, and version 2 must
// carry a valid one.
Status check_provenance(const lora_bundle::InstallReceipt& receipt) {
  switch (receipt.schema_version) {
    case 1:
      if (receipt.package_file_name) return fail("invalid LoRA install receipt provenance");
      return {};
    case 2:
      if (!receipt.package_file_name) return fail("invalid LoRA install receipt provenance");
      if (!is_valid_lora_package_file_name(*receipt.package_file_name)) {
        return fail("invalid LoRA package filename in install receipt");
      }
      return {};
    default:
      return fail("unsupported LoRA install receipt");
  }
}

}  // namespace

bool is_valid_lora_package_file_name(std::string_view text) {
  if (text.empty() || trim_unicode_white_space(text).size() != text.size()) return false;
  // The limit counts code points, not bytes, so a name of 255 two-byte characters fits although it
  // takes 510 bytes.
  const std::optional<std::size_t> chars = count_code_points(text);
  if (!chars || *chars > kMaxFileNameChars || contains_control_char(text)) return false;
  // Separators and ":" are refused so that the text stays a single name and cannot be read as a
  // path.
  if (text.find_first_of("/:\\") != std::string_view::npos || text == "." || text == "..") return false;
  const std::optional<std::string_view> extension = extension_of(text);
  return extension && ascii_iequals(*extension, "qorlora");
}

// Stores the manifest twice: parsed, and as the exact signed bytes in base64, since re-serialising
// the parsed form might not reproduce what was signed. The file name is not checked here, so a
// caller must pass one that is_valid_lora_package_file_name accepts, or verification will refuse
// the receipt.
lora_bundle::InstallReceipt make_lora_install_receipt(const InspectedLoraPackage& package,
                                                      std::string package_file_name) {
  return {kReceiptSchemaVersion,
          std::move(package_file_name),
          package.manifest,
          base64_encode(as_bytes(package.manifest_bytes)),
          base64_encode(package.manifest_signature),
          base64_encode(package.publisher_key)};
}

Result<VerifiedLoraReceipt> verify_lora_install_receipt(std::string_view bytes) {
  auto receipt = lora_bundle::parse_lora_install_receipt(bytes);
  if (!receipt) return fail("invalid LoRA install receipt: " + receipt.error().message);
  QOR_CHECK(check_provenance(*receipt));
  auto manifest_bytes = base64_decode(receipt->signed_manifest);
  if (!manifest_bytes) return fail("LoRA receipt manifest is not valid base64");
  auto signature = base64_decode(receipt->signature);
  if (!signature) return fail("LoRA receipt signature is not valid base64");
  auto key_bytes = base64_decode(receipt->public_key);
  if (!key_bytes) return fail("LoRA receipt public key is not valid base64");
  // The signature covers the decoded manifest bytes, so this has to hold before they are parsed
  // below.
  QOR_TRY(const PackageSignature signed_by,
          check_signature(as_text(*manifest_bytes), as_text(*signature), as_text(*key_bytes),
                          {"LoRA receipt public key must be 32 bytes", "LoRA receipt signature must be 64 bytes",
                           "LoRA receipt public key is invalid", "LoRA receipt signature verification failed"}));
  VerifiedLoraReceipt out;
  out.manifest_signature = signed_by.signature;
  out.publisher_key = signed_by.key;
  // Copies the bytes into the result, because as_text refers to the local decoded buffer.
  out.manifest_bytes.assign(as_text(*manifest_bytes));
  auto manifest = lora_bundle::parse_lora_manifest_json(out.manifest_bytes);
  if (!manifest) return fail("invalid signed LoRA receipt manifest: " + manifest.error().message);
  // The receipt's readable manifest is outside the signature. Requiring it to equal the signed one
  // means an edit to either copy, such as a changed scale, is refused.
  if (*manifest != receipt->manifest) return fail("LoRA receipt manifest was altered");
  // Repeats the content rules on the signed manifest, including that its publisher key id belongs
  // to the key that verified the signature.
  QOR_CHECK(check_lora_manifest_inventory(*manifest, out.publisher_key));
  out.manifest = std::move(manifest).value();
  out.publisher_trusted = true;
  // Stays empty for a version 1 receipt, so callers must handle a missing name.
  out.package_file_name = std::move(receipt->package_file_name);
  return out;
}

Result<VerifiedLoraReceipt> read_lora_install_receipt(const std::filesystem::path& directory) {
  QOR_TRY(const std::string bytes,
          read_bounded_lora_file(directory / kLoraInstallReceiptName, kMaxLoraInstallReceiptBytes, kReceiptLabel));
  return verify_lora_install_receipt(bytes);
}

// Takes an already open folder, so a caller holding a descriptor reads from that same folder even
// if its path has since been renamed.
Result<VerifiedLoraReceipt> read_lora_install_receipt_at(int directory) {
  QOR_TRY(const std::string bytes, read_bounded_lora_file_at(directory, kLoraInstallReceiptName,
                                                             kMaxLoraInstallReceiptBytes, kReceiptLabel));
  return verify_lora_install_receipt(bytes);
}

Result<ReceiptManifest> read_installed_lora_receipt_manifest(const std::filesystem::path& directory) {
  QOR_TRY(VerifiedLoraReceipt receipt, read_lora_install_receipt(directory));
  return ReceiptManifest{std::move(receipt.manifest), std::move(receipt.package_file_name)};
}

// The whole receipt is verified first, so a damaged one gives its error rather than a digest.
Result<std::string> installed_lora_manifest_sha256(const std::filesystem::path& directory) {
  QOR_TRY(const VerifiedLoraReceipt receipt, read_lora_install_receipt(directory));
  return lora_sha256_hex(receipt);
}

}  // namespace qor::formats
