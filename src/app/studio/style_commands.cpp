#include "app/studio/style_commands.hpp"

#include "app/engine/saved_media.hpp"
#include "core/text.hpp"

namespace qor::app::studio {
namespace {

using engine::EngineEndpoint;
using engine::EngineLink;
using shell::CallArgs;

Result<json::Value> get_style_engines(const CallArgs&, const EngineLink& link) {
  return get_route(link, EngineEndpoint::style_engines);
}

// The request goes as the page sent it (parsed and encoded again): the engine judges it.
Result<json::Value> analyze_style_image(const CallArgs& args, const EngineLink& link) {
  return post_route(link, EngineEndpoint::assistant_analyze_image, args.value("request"));
}

Result<json::Value> cancel_style_analysis(const CallArgs&, const EngineLink& link) {
  return post_route(link, EngineEndpoint::analyze_cancel, json::Value(json::Object{}));
}

Result<json::Value> save_style_image(const CallArgs& args, const EngineLink& link) {
  return post_route(link, EngineEndpoint::style_save, args.value("request"));
}

Result<json::Value> get_style_folders(const CallArgs&, const EngineLink& link) {
  return get_route(link, EngineEndpoint::style_folders);
}

Result<json::Value> get_style_history(const CallArgs& args, const EngineLink& link) {
  const std::string_view folder = text_argument(args, "folder");
  // A blank folder asks for every style image: no query at all.
  if (is_blank(folder)) return get_route(link, EngineEndpoint::style_history);
  return get_json_for_name(link, EngineEndpoint::style_history, "folder", folder);
}

Result<json::Value> get_style_image(const CallArgs& args, const EngineLink& link) {
  return fetch_image_for_name(link, EngineEndpoint::style_image, "name", text_argument(args, "name"));
}

Result<json::Value> get_style_image_metadata(const CallArgs& args, const EngineLink& link) {
  return get_json_for_name(link, EngineEndpoint::style_image_metadata, "name", text_argument(args, "name"));
}

Result<json::Value> set_style_preview_state(const CallArgs& args, const EngineLink& link) {
  return post_checked(link, EngineEndpoint::style_set_preview_state,
                      engine::validate_preview_state_request(args.value("request")));
}

Result<json::Value> delete_style_image(const CallArgs& args, const EngineLink& link) {
  return post_checked(link, EngineEndpoint::style_delete, engine::validate_delete_request(args.value("request")),
                      kImageDeleteConfirm);
}

constexpr MediaCommand kStyleCommands[] = {
    {"get_style_engines", get_style_engines},
    {"analyze_style_image", analyze_style_image},
    {"cancel_style_analysis", cancel_style_analysis},
    {"save_style_image", save_style_image},
    {"get_style_folders", get_style_folders},
    {"get_style_history", get_style_history},
    {"get_style_image", get_style_image},
    {"get_style_image_metadata", get_style_image_metadata},
    {"set_style_preview_state", set_style_preview_state},
    {"delete_style_image", delete_style_image},
};

}  // namespace

std::span<const MediaCommand> style_commands() { return kStyleCommands; }

Status install_style_commands(shell::Router& router, std::shared_ptr<const engine::EngineLink> link) {
  return install_media_commands(router, style_commands(), std::move(link));
}

}  // namespace qor::app::studio
