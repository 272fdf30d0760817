#pragma once
// The settings of the intake kinds that run app-owned tools: the control contracts a "custom"
// model accepts, the one qualified operation of a "utility" intake, and the preprocessor of a
// "control" intake. Every value is fixed by the app, so a package cannot widen what it runs.
#include <set>
#include <string>
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/model/model_intake.hpp"

namespace qor::formats::model_bundle {

// "controlContracts" of a custom intake (absent: nothing to check): 1 to 16 distinct lowercase
// kebab-case identifiers.
Status validate_control_contracts(const json::Value* contracts);

// The "utility" member for the manifest's runtime id; returns the tool asset paths.
Result<std::set<std::string>> validate_utility_intake(const json::Value* utility, std::string_view runtime_id);

// The "media" member of a utility for the named operation.
Status validate_utility_media(const json::Value* media, std::string_view operation);

// The "control" member for the manifest's runtime id; returns the tool asset paths.
Result<std::set<std::string>> validate_control_intake(const json::Value* control, std::string_view runtime_id);

// Every tool asset, in ascending order, must be one of the manifest's file paths.
Status check_tool_assets_present(const ValidatedIntake& intake, const std::set<std::string>& manifest_paths);

}  // namespace qor::formats::model_bundle
