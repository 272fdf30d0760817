#pragma once
// The storage settings' commands. The engine owns the storage policy (it reads, tests, activates
// and rolls it back); four commands forward one request each, and only the two that change the
// active policy carry the storage-change confirmation. The folder picker shows the native folder
// dialog and hands back the chosen path as text, unchecked: the engine judges the folder when a
// policy holding it is tested. Nothing is kept between calls.
#include <memory>
#include <string_view>

#include "app/engine/request_link.hpp"
#include "app/shell/router.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "platform/desktop/dialogs.hpp"

namespace qor::app::studio {

inline constexpr std::string_view kStorageChangeConfirm = "X-Qor-Storage-Change";
inline constexpr std::string_view kStorageFolderTitle = "Choose AI Qor Studio Storage";

struct StorageServices {
  // Required: the engine link every body sends through.
  std::shared_ptr<const engine::EngineLink> link{};
  // Required: shows the folder dialog.
  std::shared_ptr<platform::Dialogs> dialogs{};
};

Result<json::Value> get_storage_policy(const engine::EngineLink& link);
Result<json::Value> test_storage_policy(json::Value policy, const engine::EngineLink& link);
Result<json::Value> activate_storage_policy(json::Value policy, const engine::EngineLink& link);
Result<json::Value> rollback_storage_policy(const engine::EngineLink& link);

// The chosen folder's full path as text (bytes that are not UTF-8 become U+FFFD), null when the
// user cancels, or "The storage folder picker stopped unexpectedly: {failure}". Blocks until the
// dialog closes: a worker thread's call.
Result<json::Value> pick_storage_folder(platform::Dialogs& dialogs);

// Installs the five bodies; fails without a dialog service.
Status install_storage_policy_commands(shell::Router& router, StorageServices services);

}  // namespace qor::app::studio
