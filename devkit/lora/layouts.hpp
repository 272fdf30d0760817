#pragma once
// Every converter family's exact factor records, as the stand-in converters read them: one compact
// JSON object (sorted keys) mapping each family name to its records in index order.
#include <string>

namespace qor::devkit {

std::string factor_layouts_json();

}  // namespace qor::devkit
