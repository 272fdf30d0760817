#pragma once
// The page's three actions on an installed model: verify, repair and uninstall. Each holds model
// maintenance (coordinator and engine lease) around one blocking worker and reports a failed
// release of the engine's hold with its result.
#include <string_view>

#include "app/models/model_services.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::models {

Result<json::Value> verify_installed_model(const ModelCommandServices& services, std::string_view model_id);
Result<json::Value> repair_installed_model(const ModelCommandServices& services, std::string_view model_id);
Result<json::Value> uninstall_managed_model(const ModelCommandServices& services, std::string_view model_id);

}  // namespace qor::app::models
