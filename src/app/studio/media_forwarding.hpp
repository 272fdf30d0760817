#pragma once
// The shapes the saved-media commands (images, uploads, the archive, style images) share: one
// request to one route, after the saved-media check of what is forwarded. What a check hands
// back (the trimmed name, the rebuilt request object) is what is sent, never the page's value;
// the engine's reply comes back unchanged, or the check's or the link's sentence.
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "app/engine/request_link.hpp"
#include "app/shell/router.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::studio {

inline constexpr std::string_view kImageDeleteConfirm = "X-Qor-Image-Delete";
inline constexpr std::string_view kUploadDiscardConfirm = "X-Qor-Upload-Discard";

// GET of the route with no body and no query.
Result<json::Value> get_route(const engine::EngineLink& link, engine::EngineEndpoint endpoint);

// POST of body to the route, with the confirm header when one is named.
Result<json::Value> post_route(const engine::EngineLink& link, engine::EngineEndpoint endpoint, json::Value body,
                               std::optional<std::string_view> confirm = std::nullopt);

// A request check's outcome: its rebuilt object posted, or its sentence with nothing sent.
Result<json::Value> post_checked(const engine::EngineLink& link, engine::EngineEndpoint endpoint,
                                 Result<json::Value> checked, std::optional<std::string_view> confirm = std::nullopt);

// The saved name checked, then the engine's JSON for the single query pair key = trimmed name.
Result<json::Value> get_json_for_name(const engine::EngineLink& link, engine::EngineEndpoint endpoint,
                                      std::string_view key, std::string_view name);

// The saved name checked, then the image as a data URL text.
Result<json::Value> fetch_image_for_name(const engine::EngineLink& link, engine::EngineEndpoint endpoint,
                                         std::string_view key, std::string_view name);

// The saved name checked, then {key: trimmed name} posted.
Result<json::Value> post_name(const engine::EngineLink& link, engine::EngineEndpoint endpoint, std::string_view key,
                              std::string_view name, std::optional<std::string_view> confirm = std::nullopt);

// A command whose body needs only its arguments and the link.
struct MediaCommand {
  std::string_view name;
  Result<json::Value> (*body)(const shell::CallArgs& args, const engine::EngineLink& link);
};

// The table's entry of the command Name, whose Body reads its arguments as Name's.
template <shell::CommandName Name, Result<json::Value> (*Body)(const shell::Args<Name>&, const engine::EngineLink&)>
constexpr MediaCommand media_command() {
  return {shell::declared_command<Name>().name,
          [](const shell::CallArgs& call, const engine::EngineLink& link) { return Body(shell::Args<Name>(call), link); }};
}

// Installs each command's body over link.
Status install_media_commands(shell::Router& router, std::span<const MediaCommand> commands,
                              std::shared_ptr<const engine::EngineLink> link);

}  // namespace qor::app::studio
