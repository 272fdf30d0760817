#pragma once
// The support bundle: a ZIP at a place the user chooses with exactly two stored entries,
// "diagnostics.json" (the diagnostics document, indented, keys sorted) and "README.txt", both
// owner-only and dated 1980-01-01 00:00:00. It is written beside the destination under a
// temporary name, flushed, and renamed over it, so the chosen name holds either the old bundle
// or the whole new one; the commands get_support_diagnostics and export_support_bundle serve it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/router.hpp"
#include "app/shell/support_diagnostics.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/fd.hpp"

namespace qor::app::shell {

inline constexpr std::string_view kSupportBundleReadme =
    "AI Qor Studio support bundle\r\n"
    "\r\n"
    "This bundle excludes prompts, media names, native paths, and raw log contents. Use Open Log Folder only if you "
    "intentionally want to review and share raw logs separately.\r\n";
inline constexpr std::string_view kSupportBundleName = "AI-Qor-Studio-Support.zip";

struct SupportBundleExport {
  std::string file_name;
  std::uint64_t bytes = 0;
  std::string sha256;

  // {fileName, bytes, sha256}
  json::Value to_json() const;
};

// The save dialog: title "Export AI Qor Studio Support Bundle", one filter "ZIP support bundle"
// for "zip", the proposed name "AI-Qor-Studio-Support.zip". Nothing when the user cancels.
Result<std::optional<std::filesystem::path>> pick_support_bundle_destination(platform::Dialogs& dialogs);

// Checks the destination, writes the bundle through "<destination>.partial-<pid>" and describes
// the published file.
Result<SupportBundleExport> write_support_bundle(const std::filesystem::path& destination, const json::Value& document);

// Creates the temporary (new, 0600), writes the two entries, finishes and flushes it, renames it
// over the destination and flushes the folder. Returns the published file, open for reading. On
// failure nothing of this call is left: the temporary is removed once created, never before.
Result<platform::UniqueFd> write_support_bundle_archive(const std::filesystem::path& temporary,
                                                        const std::filesystem::path& destination,
                                                        const json::Value& document);

// Collects the diagnostics, asks for the destination, writes the bundle: the export result, or
// {cancelled: true} when the dialog was dismissed.
Result<json::Value> export_support_bundle(const SupportSources& sources, platform::Dialogs& dialogs);

struct SupportCommandServices {
  SupportSources sources;
  std::shared_ptr<platform::Dialogs> dialogs;
};

// Installs get_support_diagnostics and export_support_bundle.
Status install_support_commands(Router& router, SupportCommandServices services);

}  // namespace qor::app::shell
