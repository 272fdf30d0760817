/*
 * Builds the LoRA library's rows in one pass over the names in the managed folder. Working names
 * (pending uninstalls, staging, repair leftovers) are recognised first by their text; what remains
 * is judged by the entry itself and, for a plain folder with a valid identity, by inspecting its
 * content. Pending uninstalls are only counted during the pass, because whether one can be retried
 * depends on no other entry naming the same identity, and they become rows afterwards. All rows
 * are then sorted together, so problems stand among the installations.
 */
#include "app/loras/lora_listing.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "app/loras/lora_entry_names.hpp"
#include "app/loras/managed_entries.hpp"
#include "app/loras/managed_handles.hpp"
#include "app/studio/lora_library.hpp"
#include "core/text.hpp"
#include "formats/lora/lora_installed.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;
using formats::lora_bundle::Manifest;

json::Value strings(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.emplace_back(text);
  return json::Value(std::move(out));
}

// Format 1 names at most one model, in a field of its own. Wrapping it in a list of none or one
// gives readers the same array shape for each format.
json::Value declared_models(const Manifest& manifest) {
  if (manifest.format_version != 1) return formats::compatible_models_to_json(manifest.compatible_models);
  std::vector<formats::CompatibleModel> one;
  if (manifest.compatible_model) one.push_back(*manifest.compatible_model);
  return formats::compatible_models_to_json(one);
}

// Stands for a folder whose inspection failed. No manifest is at hand, so the folder's name serves
// as the LoRA id too, and the row sorts by its fixed title.
json::Value verification_row(const std::string& name, const std::string& message) {
  json::Object row;
  row.push_back("installationId", name);
  row.push_back("loraId", name);
  row.push_back("name", "LoRA Verification Required");
  row.push_back("error", message);
  row.push_back("verified", false);
  return sorted_object(std::move(row));
}

// The views must point at text that outlives the issue, as the literals below do; recovery_row
// copies them into the row.
struct RecoveryIssue {
  std::string_view code;
  std::string_view title;
  std::string_view action;
  std::string_view message;
};

constexpr RecoveryIssue kUnsafeIdentity{
    "unsafe-installation-identity", "LoRA Installation Requires Attention", "manual-attention",
    "A managed LoRA installation has an invalid local identity. Leave private application data unchanged and use "
    "Copy Diagnostics when requesting support."};
constexpr RecoveryIssue kUnsafeInstallation{
    "unsafe-installation", "LoRA Installation Requires Attention", "manual-attention",
    "A managed LoRA installation is redirected or unsafe. Leave private application data unchanged and use Copy "
    "Diagnostics when requesting support."};
constexpr RecoveryIssue kRecoveryRequired{
    "recovery-required", "LoRA Recovery Required", "reinstall-package",
    "An interrupted LoRA repair could not be recovered automatically. Choose the original signed LoRA package to "
    "continue recovery."};
constexpr RecoveryIssue kUninstallRecovery{
    "uninstall-recovery-required", "LoRA Uninstall Requires Attention", "retry-uninstall",
    "An interrupted LoRA uninstall is safely isolated. Retry uninstall to finish removing it."};
constexpr RecoveryIssue kUninstallAmbiguous{
    "uninstall-recovery-invalid", "LoRA Uninstall Recovery Required", "manual-attention",
    "An interrupted LoRA uninstall has invalid or ambiguous recovery records and requires manual attention."};
// Shares its code and title with kUninstallAmbiguous. This one is for entries that name no valid
// identity, so its row carries no installation id, while the other's does.
constexpr RecoveryIssue kUninstallInvalid{
    "uninstall-recovery-invalid", "LoRA Uninstall Recovery Required", "manual-attention",
    "An interrupted LoRA uninstall has an invalid recovery record and requires manual attention."};

// The code and title fill "loraId" and "name", so the row has the basic shape of an
// installation's. Without an identity the "installationId" key is left out, not set to null.
json::Value recovery_row(const RecoveryIssue& issue, const std::optional<std::string>& installation_id) {
  json::Object row;
  row.push_back("loraId", std::string(issue.code));
  row.push_back("name", std::string(issue.title));
  row.push_back("error", std::string(issue.message));
  row.push_back("recoveryIssue", true);
  row.push_back("recoveryAction", std::string(issue.action));
  row.push_back("verified", false);
  if (installation_id) row.push_back("installationId", *installation_id);
  return sorted_object(std::move(row));
}

// What the scan has seen of one identity's uninstall-pending entries.
struct PendingCount {
  // Counts each pending entry of the identity; `isolated` counts those among them that can be
  // retried, so it never exceeds this.
  unsigned entries = 0;
  unsigned isolated = 0;
};

// The scan's state: rows in the order entries produced them, the pending entries by identity
// (in byte order) and whether one named no valid identity.
struct Scan {
  json::Array rows;
  // Identity order here becomes row order for rows of the same title, since the final sort is
  // stable.
  std::map<std::string, PendingCount, std::less<>> pending;
  bool invalid_pending = false;
};

// An isolated uninstall is a plain folder under a well-formed name; an entry that cannot be
// looked at is not isolated.
void count_pending(Scan& scan, int dir, const std::string& name, const PendingUninstallName& parsed) {
  // One flag is enough: however many such entries there are, the listing shows a single row for
  // them.
  if (!parsed.installation_id) {
    scan.invalid_pending = true;
    return;
  }
  PendingCount& count = scan.pending[*parsed.installation_id];
  // Counted before the entry is looked at, so one that fails the test below still weighs on the
  // verdict: alone it gives 1 entry and 0 isolated, which is ambiguous.
  ++count.entries;
  auto info = platform::describe_at(dir, name);
  if (info && info->is_directory() && !info->redirected() && parsed.well_formed) ++count.isolated;
}

// The caller must have matched the prefix already, as its length is cut off unchecked. A rest that
// is no valid identity gives nothing, and the row then goes out without an id.
std::optional<std::string> identity_after(std::string_view text, std::string_view prefix) {
  std::string rest(text.substr(prefix.size()));
  if (!studio::validate_lora_identity(rest)) return std::nullopt;
  return rest;
}

// An entry outside the working names: an installation, or something that needs attention.
// FIFOs, sockets and devices stand for what is not a plain folder or file, as links do.
Status judge_entry(Scan& scan, const fs::path& root, int dir, const std::string& name, const std::string& text) {
  auto info = platform::describe_at(dir, name);
  // Ends the whole listing, whereas in count_pending a failed look only makes that one uninstall
  // ambiguous.
  if (!info) return fail(info.error().message);
  if (info->redirected() || info->kind == platform::FileKind::special) {
    scan.rows.push_back(recovery_row(kUnsafeInstallation, std::nullopt));
    return {};
  }
  // Plain files are passed over without a row; only folders can be installations.
  if (!info->is_directory()) return {};
  // The row does not repeat the invalid name, so nothing downstream receives it as an id.
  if (!studio::validate_lora_identity(text)) {
    scan.rows.push_back(recovery_row(kUnsafeIdentity, std::nullopt));
    return {};
  }
  // No digests proved elsewhere are handed in, unlike at installation. A failure becomes a row of
  // its own, so one damaged installation does not hide the others.
  auto inspected = formats::inspect_installed_lora(root / name);
  if (inspected) {
    scan.rows.push_back(installed_lora_record_json(text, inspected->manifest, inspected->package_file_name, true));
  } else {
    scan.rows.push_back(verification_row(text, inspected.error().message));
  }
  return {};
}

}  // namespace

// Keys must be unique within an object, because std::sort leaves equal ones in no fixed order.
json::Value sorted_object(json::Object object) {
  std::sort(object.begin(), object.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value(std::move(object));
}

// `verified` is the caller's claim and is not checked here: the library passes true after an
// inspection, the per-model lists pass false. The keys are sorted at the end, so a new one may be
// pushed anywhere.
json::Value installed_lora_record_json(std::string_view installation_id, const Manifest& manifest,
                                       const std::optional<std::string>& package_file_name, bool verified) {
  json::Object row;
  row.push_back("compatibleModels", declared_models(manifest));
  row.push_back("files", static_cast<std::uint64_t>(manifest.files.size()));
  row.push_back("formatVersion", manifest.format_version);
  row.push_back("installationId", std::string(installation_id));
  row.push_back("installedBytes", manifest.installed_bytes);
  row.push_back("license", manifest.license.to_json_value());
  row.push_back("loraId", manifest.lora_id);
  row.push_back("name", manifest.display_name);
  row.push_back("packageFileName", package_file_name ? json::Value(*package_file_name) : json::Value(nullptr));
  row.push_back("publisherKeyId", manifest.publisher_key_id);
  row.push_back("rankClass", manifest.rank_class);
  row.push_back("runtime", manifest.runtime.to_json_value());
  row.push_back("scale", manifest.scale.to_json_value());
  row.push_back("source", manifest.source.to_json_value());
  row.push_back("triggers", strings(manifest.triggers));
  row.push_back("useTriggerByDefault", manifest.use_trigger_by_default);
  row.push_back("verified", verified);
  row.push_back("version", manifest.lora_version);
  return sorted_object(std::move(row));
}

// A null file name is not a string and falls through to the name: "Ink.qorlora" gives
// "ink.qorlora", while a recovery row gives "lora recovery required". A row with neither gets an
// empty key and sorts first.
std::string lora_entry_sort_key(const json::Value& row) {
  const json::Value* file_name = row.find("packageFileName");
  if (file_name && file_name->if_string()) return ascii_lowercase(*file_name->if_string());
  const json::Value* name = row.find("name");
  if (name && name->if_string()) return ascii_lowercase(*name->if_string());
  return {};
}

// Each key is computed once, before its row is moved from, and not at every comparison. Rows with
// equal keys keep the order they came in.
void sort_lora_rows(json::Array& rows) {
  std::vector<std::pair<std::string, json::Value>> keyed;
  keyed.reserve(rows.size());
  for (json::Value& row : rows) {
    std::string key = lora_entry_sort_key(row);
    keyed.emplace_back(std::move(key), std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  rows.clear();
  for (auto& [key, row] : keyed) rows.push_back(std::move(row));
}

Result<json::Array> build_lora_library_listing(const fs::path& managed_root) {
  auto listed = scan_root(managed_root);
  if (!listed) return fail(listed.error().message);
  Scan scan;
  for (const std::string& name : listed->names) {
    // The lossy text serves for matching prefixes and for display; the raw name is what opens the
    // entry, since a replaced byte would no longer name it.
    const std::string text = lossy_utf8(name);
    if (auto parsed = parse_uninstall_pending_name(text)) {
      count_pending(scan, listed->dir.get(), name, *parsed);
    } else if (text.starts_with(kStagingPrefix)) {
      // Staging folders hold installs not yet published, so they get no row; the install worker
      // sweeps leftovers.
      continue;
    } else if (text.starts_with(kRepairBackupPrefix)) {
      scan.rows.push_back(recovery_row(kRecoveryRequired, identity_after(text, kRepairBackupPrefix)));
    } else if (text.starts_with(kRepairCurrentPrefix)) {
      scan.rows.push_back(recovery_row(kRecoveryRequired, identity_after(text, kRepairCurrentPrefix)));
    } else {
      QOR_CHECK(judge_entry(scan, managed_root, listed->dir.get(), name, text));
    }
  }
  for (const auto& [identity, count] : scan.pending) {
    // One well-formed plain folder gives 1 and 1 and can be retried. Two such folders give 2 and
    // 2, a lone link gives 1 and 0, and both are ambiguous.
    const bool isolated = count.entries == 1 && count.isolated == 1;
    scan.rows.push_back(recovery_row(isolated ? kUninstallRecovery : kUninstallAmbiguous, identity));
  }
  if (scan.invalid_pending) scan.rows.push_back(recovery_row(kUninstallInvalid, std::nullopt));
  sort_lora_rows(scan.rows);
  // The rows are a member of a local, which a plain return would copy; the explicit move avoids
  // that.
  return std::move(scan.rows);
}

Result<json::Array> list_managed_lora_records(const fs::path& managed_root) {
  // The listing scans the path that preparation returns, not the one passed in, and a failed
  // preparation is reported before anything is scanned.
  QOR_TRY(fs::path prepared, prepare_managed_lora_root(managed_root));
  return build_lora_library_listing(prepared);
}

}  // namespace qor::app::loras
