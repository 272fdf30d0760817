#pragma once
// The commands that look after the runtimes already installed: list, verify and repair one
// deployment (named by a grant from the latest list), activate one, roll the selection back,
// uninstall one and collect unreferenced store content. Commands that change runtime files first
// make sure the engine is not generating; those that change the selection restart it afterwards.
#include <string_view>

#include "app/engine/backend_manager.hpp"
#include "app/runtimes/runtime_command_frame.hpp"

namespace qor::app::runtimes {

Result<json::Value> get_runtimes(const RuntimeCommandServices& services, std::string_view operation_id);
Result<json::Value> verify_installed_runtime(const RuntimeCommandServices& services, std::string_view operation_id,
                                             std::string_view deployment_grant);
Result<json::Value> repair_installed_runtime(const RuntimeCommandServices& services, std::string_view operation_id,
                                             std::string_view deployment_grant);
// manager: the engine supervisor the restart goes through (null when none is running).
Result<json::Value> activate_installed_runtime(const RuntimeCommandServices& services, std::string_view operation_id,
                                               std::string_view manifest_sha256, engine::BackendManager* manager);
Result<json::Value> rollback_runtime_selection(const RuntimeCommandServices& services, std::string_view operation_id,
                                               engine::BackendManager* manager);
Result<json::Value> uninstall_installed_runtime(const RuntimeCommandServices& services, std::string_view operation_id,
                                                std::string_view manifest_sha256, bool allow_rollback_loss);
Result<json::Value> garbage_collect_runtimes(const RuntimeCommandServices& services, std::string_view operation_id);

}  // namespace qor::app::runtimes
