#pragma once
// What this build of the application can run: the model runtimes it includes, the graph files a
// Z-Image package built for QAIRT 2.49 must carry to pass the physical qualification, and the
// runtime and kind predicates that decide how a package is reviewed and published.
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "formats/model/model_records.hpp"

namespace qor::formats::model_bundle {

// True exactly for a runtime id and version on the allowlist (exact bytes; a version is one
// character, so "01", "1.0" and "10" never match).
bool is_app_supported_model_package(std::string_view runtime_id, std::string_view runtime_version);

// For a "qor-zimage-snapdragon" version "2" package only: its packageId must name a qualified set,
// and every graph of that set must be declared in files with the set's digest.
Status check_zimage_qairt249_qualification(const Manifest& manifest);

// The sentence for a package whose runtime this build does not include; a minimumAppVersion only
// chooses the wording, it is never compared.
std::string unsupported_runtime_message(const Manifest& manifest);

// The allowlist, then the Z-Image qualification.
Status check_package_app_support(const Manifest& manifest);

// "utility" and "control" packages may be installed before their runtime exists.
bool is_utility_or_control_kind(std::string_view kind);

// The analyzer runtimes, whose packages are assistants.
bool is_assistant_package_id(std::string_view runtime_id);

// The video runtimes that may carry a video intake (and never a LoRA contract).
bool is_trusted_video_runtime(std::string_view runtime_id);

}  // namespace qor::formats::model_bundle
