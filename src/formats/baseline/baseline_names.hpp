#pragma once
// Entry names of a baseline bundle (also admitted inside runtime package archives).
#include <string>
#include <string_view>

namespace qor::formats {

inline constexpr std::string_view kBaselineIndexName = "qorbaseline/index.json";

bool is_baseline_entry_name(std::string_view name);

}  // namespace qor::formats
