/*
 * Turns style-screen commands into engine requests. Each handler picks a route and returns what
 * one forwarding helper gives back, so it keeps no state and reshapes no reply. The handlers are
 * private and reached through kStyleCommands, which install_style_commands passes on together with
 * the engine link. Just the preview-state and delete requests go through an engine validator here;
 * analyse and save requests are forwarded as received.
 */
#include "app/studio/style_commands.hpp"

#include "app/engine/saved_media.hpp"
#include "core/text.hpp"

namespace qor::app::studio {
namespace {

using engine::EngineEndpoint;
using engine::EngineLink;

Result<json::Value> get_style_engines(const shell::Args<"get_style_engines">&, const EngineLink& link) {
  return get_route(link, EngineEndpoint::style_engines);
}

// The request goes as the page sent it (parsed and encoded again): the engine judges it.
Result<json::Value> analyze_style_image(const shell::Args<"analyze_style_image">& args, const EngineLink& link) {
  return post_route(link, EngineEndpoint::assistant_analyze_image, args.value("request"));
}

// The body is an empty JSON object, so nothing sent from here says which analysis to stop.
Result<json::Value> cancel_style_analysis(const shell::Args<"cancel_style_analysis">&, const EngineLink& link) {
  return post_route(link, EngineEndpoint::analyze_cancel, json::Value(json::Object{}));
}

Result<json::Value> save_style_image(const shell::Args<"save_style_image">& args, const EngineLink& link) {
  return post_route(link, EngineEndpoint::style_save, args.value("request"));
}

Result<json::Value> get_style_folders(const shell::Args<"get_style_folders">&, const EngineLink& link) {
  return get_route(link, EngineEndpoint::style_folders);
}

// A folder such as "portraits" is passed on as the value of "folder", exactly as the page gave it;
// the blank test only chooses the route form and trims nothing.
Result<json::Value> get_style_history(const shell::Args<"get_style_history">& args, const EngineLink& link) {
  const std::string_view folder = args.text("folder");
  // A blank folder asks for every style image: no query at all.
  if (is_blank(folder)) return get_route(link, EngineEndpoint::style_history);
  return get_json_for_name(link, EngineEndpoint::style_history, "folder", folder);
}

Result<json::Value> get_style_image(const shell::Args<"get_style_image">& args, const EngineLink& link) {
  return fetch_image_for_name(link, EngineEndpoint::style_image, "name", args.text("name"));
}

Result<json::Value> get_style_image_metadata(const shell::Args<"get_style_image_metadata">& args, const EngineLink& link) {
  return get_json_for_name(link, EngineEndpoint::style_image_metadata, "name", args.text("name"));
}

Result<json::Value> set_style_preview_state(const shell::Args<"set_style_preview_state">& args, const EngineLink& link) {
  return post_checked(link, EngineEndpoint::style_set_preview_state,
                      engine::validate_preview_state_request(args.value("request")));
}

// post_checked receives the validator's Result, not the raw request, so a refusal arrives there as
// an error in place of a body.
Result<json::Value> delete_style_image(const shell::Args<"delete_style_image">& args, const EngineLink& link) {
  return post_checked(link, EngineEndpoint::style_delete, engine::validate_delete_request(args.value("request")),
                      kImageDeleteConfirm);
}

// Each handler's Args type carries the same literal as its row, so renaming a command means
// changing both.
constexpr MediaCommand kStyleCommands[] = {
    media_command<"get_style_engines", get_style_engines>(),
    media_command<"analyze_style_image", analyze_style_image>(),
    media_command<"cancel_style_analysis", cancel_style_analysis>(),
    media_command<"save_style_image", save_style_image>(),
    media_command<"get_style_folders", get_style_folders>(),
    media_command<"get_style_history", get_style_history>(),
    media_command<"get_style_image", get_style_image>(),
    media_command<"get_style_image_metadata", get_style_image_metadata>(),
    media_command<"set_style_preview_state", set_style_preview_state>(),
    media_command<"delete_style_image", delete_style_image>(),
};

}  // namespace

// The span views an array with static storage, so it stays valid for the life of the program.
std::span<const MediaCommand> style_commands() { return kStyleCommands; }

Status install_style_commands(shell::Router& router, std::shared_ptr<const engine::EngineLink> link) {
  return install_media_commands(router, style_commands(), std::move(link));
}

}  // namespace qor::app::studio
