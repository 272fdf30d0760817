#pragma once
// A maintenance command's result combined with the outcome of releasing the engine's maintenance
// hold: the user learns that generation needs a restart without losing what the command did.
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::engine {

// `completion` names what finished, e.g. "The model repair completed".
Result<json::Value> merge_maintenance_warning(Result<json::Value> result, const Status& release,
                                              std::string_view completion);

}  // namespace qor::app::engine
