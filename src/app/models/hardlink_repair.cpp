#include "app/models/hardlink_repair.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "app/models/installed_inventory.hpp"
#include "app/models/managed_model_lookup.hpp"
#include "core/float_text.hpp"
#include "core/text.hpp"
#include "formats/model/model_manifest.hpp"
#include "platform/process/bounded_run.hpp"

namespace qor::app::models {
namespace {

namespace mb = formats::model_bundle;

constexpr std::string_view kRelinked = "relinked ";
constexpr std::string_view kReclaimed = "Reclaimed ";
constexpr std::string_view kGbIn = " GB in ";

// Calls f with each line: split at "\n", one "\r" before it dropped; a last line without "\n"
// counts too.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

json::Value package_answer(std::string_view package_id, std::string_view name, std::string_view detail,
                           const HardlinkRepairReport* report) {
  json::Object out;
  out.push_back("detail", std::string(detail));
  out.push_back("name", std::string(name));
  out.push_back("ok", true);
  out.push_back("packageId", std::string(package_id));
  if (report) {
    out.push_back("reclaimedGiB", report->reclaimed_gib);
    out.push_back("relinkedContexts", report->relinked_contexts);
  }
  return json::Value(std::move(out));
}

}  // namespace

Result<HardlinkRepairReport> parse_hardlink_repair_result(std::string_view output) {
  if (output.size() > kMaxRepairReportBytes || !is_valid_utf8(output)) return fail(std::string(kInvalidRepairReport));
  HardlinkRepairReport report;
  for_each_line(output, [&](std::string_view line) {
    if (trim_unicode_white_space_start(line).starts_with(kRelinked)) ++report.relinked_contexts;
    return true;
  });
  // The first reclaimed line whose number reads decides; one that reads as negative or not finite
  // spoils the whole report.
  std::optional<double> reclaimed;
  bool spoiled = false;
  for_each_line(output, [&](std::string_view line) {
    line = trim_unicode_white_space(line);
    if (!line.starts_with(kReclaimed)) return true;
    std::string_view number = line.substr(kReclaimed.size());
    number = number.substr(0, number.find(kGbIn));
    const std::optional<double> value = read_float_text(number);
    if (!value) return true;
    if (!std::isfinite(*value) || *value < 0) {
      spoiled = true;
    } else {
      reclaimed = *value == 0 ? 0.0 : *value;  // minus zero is zero
    }
    return false;
  });
  if (spoiled || !reclaimed) return fail(std::string(kInvalidRepairReport));
  report.reclaimed_gib = *reclaimed;
  return report;
}

json::Value hardlink_repair_summary(std::string_view package_id, std::string_view name,
                                    const HardlinkRepairReport& report) {
  return package_answer(package_id, name, "The package hardlinks were repaired and verified.", &report);
}

Result<json::Value> repair_model_hardlinks(const platform::Layout& layout, const HardlinkCheckSettings& publisher,
                                           std::string_view model_id) {
  QOR_TRY(InstalledModel found, find_managed_model(layout, model_id));
  // The relink never runs on a package whose files fail verification.
  QOR_CHECK(verify_installed_inventory(found.folder));
  const mb::Manifest& manifest = found.manifest;
  if (mb::is_cpu_model_runtime(manifest.runtime.id)) {
    return package_answer(manifest.package_id, manifest.name,
                          "The signed package is intact. This package has no QNN context hardlinks to repair.", nullptr);
  }
  QOR_TRY(platform::SpawnOptions call, model_package_publisher_call("--relink", found.folder, publisher));
  // One byte over the report's limit is kept, so a longer report is seen to be too long.
  auto run = platform::run_bounded(std::move(call), publisher.deadline, kMaxRepairReportBytes + 1);
  if (!run) return fail(std::string(kRepairNotStarted));
  // A script that outlived its deadline has been killed with its whole process group.
  if (run->timed_out || !run->status.success()) return fail(std::string(kRepairFailed));
  QOR_TRY(HardlinkRepairReport report, parse_hardlink_repair_result(run->output.output.bytes));
  return hardlink_repair_summary(manifest.package_id, manifest.name, report);
}

}  // namespace qor::app::models
