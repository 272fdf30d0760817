#pragma once
// The intake contract of a model package (the JSON file its manifest's intakePath names): it must
// name the package and runtime of the manifest, carry nothing machine-specific, declare one of
// five kinds that fits the runtime, and keep that kind's settings within the app's limits.
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qor::formats::model_bundle {

struct ValidatedIntake {
  std::string kind;                    // "custom", "video", "utility", "control" or "assistant"
  std::set<std::string> tool_assets;   // "payload/..." paths of a utility or control contract
  bool operator==(const ValidatedIntake&) const = default;
};

// Checks the intake bytes against the manifest's runtime id and version and its packageId; the
// first rule broken ends the check with its sentence. Members it does not examine are the
// engine's and pass unread.
Result<ValidatedIntake> validate_intake(std::string_view bytes, std::string_view runtime_id,
                                        std::string_view runtime_version, std::string_view package_id);

}  // namespace qor::formats::model_bundle
