#pragma once
// The privacy switches. The engine keeps their state and applies them; the desktop side reads
// them and passes on a change request only when it names nothing but the four known switches,
// each with a boolean, so a refused change sends nothing and leaves the engine as it was.
#include <memory>

#include "app/engine/request_link.hpp"
#include "app/shell/router.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::studio {

// An object of one to four members, each `windowsHidden`, `blurAllPreviews`,
// `hideSensitiveText` or `hideCoveredFolders` (exact bytes) with a boolean value.
bool is_privacy_change_request(const json::Value& request);

// `GET /api/privacy-controls`: the engine's document unchanged.
Result<json::Value> get_privacy_controls(const engine::EngineLink& link);

// The change request posted unchanged, or "Invalid privacy settings." with nothing sent.
Result<json::Value> set_privacy_controls(json::Value request, const engine::EngineLink& link);

// Installs the two bodies, sending through `link`.
Status install_privacy_commands(shell::Router& router, std::shared_ptr<const engine::EngineLink> link);

}  // namespace qor::app::studio
