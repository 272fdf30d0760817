#pragma once
// The generation queue and run commands. The engine owns the queue, the runs and the model
// preferences; each command sends exactly one request to one route and hands back the engine's
// reply unchanged, or the link's sentence. Nothing is kept or checked here beyond the router's
// argument types.
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "app/engine/request_link.hpp"
#include "app/shell/router.hpp"
#include "core/json_value.hpp"

namespace qor::app::studio {

struct QueueCommand {
  std::string_view name;
  engine::EngineEndpoint endpoint;
  engine::HttpMethod method;
  // The request body built from the extracted arguments; none for a GET.
  std::optional<json::Value> (*body)(const shell::CallArgs& args);
};

// The twelve commands with their routes and bodies.
std::span<const QueueCommand> queue_commands();

// The request one call sends.
engine::EngineRequest queue_request(const QueueCommand& command, const shell::CallArgs& args);

// Installs the twelve bodies, sending through `link`.
Status install_queue_commands(shell::Router& router, std::shared_ptr<const engine::EngineLink> link);

}  // namespace qor::app::studio
