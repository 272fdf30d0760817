/*
 * Judges whether a parsed model manifest is consistent in itself and belongs to a given publisher
 * key. The format and key are compared first, then the descriptive fields, and then one pass over
 * the file list checks paths, collisions, digests and sizes. The totals and the references to the
 * intake and license files are settled after that pass, since they need the complete inventory.
 * The runtime id decides whether the package is held to the CPU or the HTP rules.
 */
#include "formats/model/model_manifest.hpp"

#include <array>
#include <unordered_set>

#include "core/text.hpp"
#include "formats/archive/portable_path.hpp"
#include "formats/runtime/armored.hpp"

namespace qor::formats::model_bundle {
namespace {

constexpr std::array<std::string_view, 4> kCpuRuntimes = {"qor-caption-llm", "qor-face-restore",
                                                          "qor-image-utility", "qor-image-classifier"};
constexpr std::array<std::string_view, 4> kReservedInstallState = {
    kInstallReceiptName, kInstallReceiptPartialName, kLicenseAcceptanceName, kLicenseAcceptancePartialName};

constexpr std::size_t kMaxPackageIdBytes = 64;
constexpr std::size_t kMaxDeviceFamilies = 16;
constexpr std::size_t kMinLicenseFileBytes = 9;
constexpr std::size_t kMaxAppVersionBytes = 32;
constexpr std::size_t kSha256HexDigits = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }
bool is_letter_or_digit(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty text passes, so callers must rule it out separately where it matters.
template <class Pred>
bool all_bytes(std::string_view text, Pred pred) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_runtime_id(std::string_view v) {
  return is_bounded_text(v, 96) && all_bytes(v, [](char c) { return is_lower_or_digit(c) || c == '-'; });
}

bool is_runtime_version(std::string_view v) {
  return is_bounded_text(v, 32) &&
         all_bytes(v, [](char c) { return is_letter_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_complete_license(const LicenseRecord& license) {
  return is_bounded_text(license.name, 160) && is_https_url(license.source_url) &&
         license.file.size() >= kMinLicenseFileBytes && license.file.starts_with("licenses/");
}

bool is_compatibility_metadata(const Manifest& m) {
  if (!is_runtime_id(m.runtime.id) || !is_runtime_version(m.runtime.version)) return false;
  // An empty QNN runtime is let through here because CPU packages have none; whether it may be
  // empty is decided by the runtime type in validate_model_manifest.
  if (!m.platform.qnn_runtime.empty() && !is_bounded_text(m.platform.qnn_runtime, 96)) return false;
  const auto& families = m.platform.device_families;
  if (families.empty() || families.size() > kMaxDeviceFamilies) return false;
  for (const std::string& family : families) {
    if (!is_bounded_text(family, 96)) return false;
  }
  return true;
}

// Accepts "7" and "1.2.10" but refuses ".1", "1." and "1..2". The emptiness test must stay first,
// because front and back may not be called on an empty view.
bool is_dotted_numeric_version(std::string_view v) {
  return !v.empty() && v.size() <= kMaxAppVersionBytes && v.front() != '.' && v.back() != '.' &&
         v.find("..") == std::string_view::npos && all_bytes(v, [](char c) { return is_digit(c) || c == '.'; });
}

bool is_reserved_install_state(std::string_view path) {
  for (std::string_view name : kReservedInstallState) {
    // The 8 is the length of "payload/". The sizes must match exactly, so a reserved name is
    // blocked directly under payload/, in any ASCII letter case, while the same name in a
    // subfolder is allowed.
    if (path.size() == 8 + name.size() && ascii_iequals(path.substr(0, 8), "payload/") &&
        ascii_iequals(path.substr(8), name)) {
      return true;
    }
  }
  return false;
}

bool is_sha256_hex(std::string_view v) { return v.size() == kSha256HexDigits && all_bytes(v, is_hex_digit); }

}  // namespace

// Covers the fields outside the file list. That the intake and license paths are really listed is
// checked by check_model_manifest afterwards.
Status validate_model_manifest(const Manifest& m) {
  if (!is_kebab_id(m.package_id, kMaxPackageIdBytes)) return fail("packageId must be lowercase kebab-case");
  if (!is_version_text(m.package_version) || !is_bounded_text(m.name, 160) ||
      !is_bounded_text(m.release_channel, 32) || !is_bounded_text(m.redistribution, 160)) {
    return fail("package version, name, channel, or redistribution value is invalid");
  }
  // The id alone picks the rules: "qor-face-restore" must declare "cpu", and an id not in
  // kCpuRuntimes must declare "qualcomm-htp".
  const bool cpu = is_cpu_model_runtime(m.runtime.id);
  const std::string accelerator = cpu ? "cpu" : "qualcomm-htp";
  if (m.platform.os != "windows" || m.platform.cpu != "arm64" || m.platform.accelerator != accelerator) {
    return fail("qormodel v1 accepts only Windows ARM64 " + accelerator + " packages for this runtime");
  }
  if (cpu && !m.platform.qnn_runtime.empty()) return fail("a CPU package must not claim a QNN runtime");
  if (!cpu && m.platform.qnn_runtime.empty()) return fail("an HTP package must name the QNN runtime it was compiled for");
  if (!is_complete_license(m.license)) return fail("a complete model license record is required");
  if (!m.intake_path.starts_with("payload/")) return fail("intakePath must remain inside payload/");
  if (!is_compatibility_metadata(m)) return fail("runtime or platform compatibility metadata is invalid");
  QOR_CHECK(check_portable_payload_path(m.license.file));
  QOR_CHECK(check_portable_payload_path(m.intake_path));
  if (m.minimum_app_version && !is_dotted_numeric_version(*m.minimum_app_version)) {
    return fail("minimumAppVersion must be a dotted numeric version");
  }
  return {};
}

Status check_model_manifest(const Manifest& m, const Ed25519PublicKey& publisher_key) {
  if (m.format != "qormodel" || m.format_version != 1) return fail("unsupported qormodel format/version");
  if (m.publisher_key_id != publisher_key_id(publisher_key)) {
    return fail("publisherKeyId does not match the signing key");
  }
  QOR_CHECK(validate_model_manifest(m));
  // This set holds views into the manifest's own strings, which outlive it. The other two own
  // their text because their keys are temporaries.
  std::unordered_set<std::string_view> paths;
  std::unordered_set<std::string> folded;
  std::unordered_set<std::string> installed;
  std::uint64_t payload_bytes = 0;
  for (const FileRecord& file : m.files) {
    const std::string& path = file.path;
    QOR_CHECK(check_portable_payload_path(path));
    if (is_reserved_install_state(path)) return fail("payload path is reserved for app install state: " + path);
    // The three sets catch increasingly loose collisions, so the most specific message wins: the
    // same path twice, then "payload/A.bin" against "payload/a.bin", then "licenses/mit.txt"
    // against "payload/licenses/mit.txt", which share one installed key.
    if (!paths.insert(path).second) return fail("duplicate manifest path " + path);
    if (!folded.insert(ascii_lowercase(path)).second) {
      return fail("manifest paths collide on a case-insensitive filesystem: " + path);
    }
    if (!installed.insert(installed_path_key(path)).second) {
      return fail("manifest paths install to the same file: " + path);
    }
    if (!is_sha256_hex(file.sha256)) return fail("invalid SHA-256 for " + path);
    // Files outside payload/ do not count: payload files of 100 and 50 bytes plus a 7-byte license
    // elsewhere give 150. The overflow test keeps a wrapped sum from matching installedBytes by
    // chance.
    if (path.starts_with("payload/") && __builtin_add_overflow(payload_bytes, file.size, &payload_bytes)) {
      return fail("installed byte count overflow");
    }
  }
  if (payload_bytes != m.installed_bytes) return fail("installedBytes does not match payload inventory");
  // The lookup uses the exact path set, so a reference that differs in letter case counts as
  // absent.
  if (!paths.contains(m.intake_path) || !paths.contains(m.license.file)) {
    return fail("manifest intake or license file is absent from inventory");
  }
  return {};
}

bool is_cpu_model_runtime(std::string_view runtime_id) {
  for (std::string_view id : kCpuRuntimes) {
    if (id == runtime_id) return true;
  }
  return false;
}

// Gives the key under which two manifest paths count as one installed file: "payload/Models/A.bin"
// becomes "models/a.bin", and a path without the prefix is just lowercased.
std::string installed_path_key(std::string_view path) {
  if (path.starts_with("payload/")) path.remove_prefix(8);
  return ascii_lowercase(path);
}

}  // namespace qor::formats::model_bundle
