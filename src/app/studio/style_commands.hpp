#pragma once
// The style screen's commands: the engines that can analyse a reference image, an analysis and
// its cancellation, saving the result as a style image, and browsing, showing, inspecting,
// covering or revealing and deleting saved style images. The engine owns all of it; each command
// checks what it forwards, sends one request and hands the reply back unchanged.
#include <memory>
#include <span>

#include "app/engine/request_link.hpp"
#include "app/shell/router.hpp"
#include "app/studio/media_forwarding.hpp"

namespace qor::app::studio {

// The ten commands.
std::span<const MediaCommand> style_commands();

// Installs the ten bodies, sending through link.
Status install_style_commands(shell::Router& router, std::shared_ptr<const engine::EngineLink> link);

}  // namespace qor::app::studio
