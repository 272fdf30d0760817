#pragma once
// Repairing the QNN context hardlinks of an installed NPU model: once the package is proven
// intact, the package publisher relinks each context file that lost its link to the model's
// context archive and reports what it did; CPU packages have nothing to relink.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/models/hardlink_check.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "platform/layout.hpp"

namespace qor::app::models {

inline constexpr std::size_t kMaxRepairReportBytes = 1'048'576;
inline constexpr std::string_view kInvalidRepairReport = "The model repair helper returned an invalid result.";
inline constexpr std::string_view kRepairNotStarted = "The model package hardlink repair could not be started.";
inline constexpr std::string_view kRepairFailed =
    "The model package hardlinks could not be repaired. Verify the package or reinstall it.";

struct HardlinkRepairReport {
  std::uint64_t relinked_contexts = 0;
  double reclaimed_gib = 0;  // finite, not negative
};

// The publisher's "--relink" output: UTF-8 of at most 1 MiB, one "relinked <...>" line per context
// relinked, and a "Reclaimed <GiB> GB in <n> files" line whose number reads.
Result<HardlinkRepairReport> parse_hardlink_repair_result(std::string_view output);

// The answer for a relinked NPU package: {detail, name, ok, packageId, reclaimedGiB, relinkedContexts}.
json::Value hardlink_repair_summary(std::string_view package_id, std::string_view name,
                                    const HardlinkRepairReport& report);

// The whole repair of the installed model with this id. Blocking: verifies every file first. The
// publisher runs under the settings' deadline; at the deadline its process group is killed.
Result<json::Value> repair_model_hardlinks(const platform::Layout& layout, const HardlinkCheckSettings& publisher,
                                           std::string_view model_id);

}  // namespace qor::app::models
