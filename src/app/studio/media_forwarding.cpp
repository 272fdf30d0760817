/*
 * Turns a saved-media command into one engine request. The name-based helpers pass the name
 * through validate_saved_image_name and send only the text it returns, so a refused name ends the
 * call before the link is used. The POST helpers end in post_route, while the GET ones call the
 * link directly. install_media_commands then binds a table of function pointers to the router,
 * with one engine link shared by the handlers.
 */
#include "app/studio/media_forwarding.hpp"

#include <string>
#include <utility>

#include "app/engine/saved_media.hpp"

namespace qor::app::studio {

using engine::EngineEndpoint;
using engine::HttpMethod;

Result<json::Value> get_route(const engine::EngineLink& link, EngineEndpoint endpoint) {
  return link.request({endpoint, HttpMethod::get, std::nullopt, std::nullopt});
}

Result<json::Value> post_route(const engine::EngineLink& link, EngineEndpoint endpoint, json::Value body,
                               std::optional<std::string_view> confirm) {
  std::optional<std::string> header;
  // The view's text is copied into a string that can be moved into the request; without a confirm,
  // header stays disengaged.
  if (confirm) header.emplace(*confirm);
  return link.request({endpoint, HttpMethod::post, std::move(body), std::move(header)});
}

Result<json::Value> post_checked(const engine::EngineLink& link, EngineEndpoint endpoint, Result<json::Value> checked,
                                 std::optional<std::string_view> confirm) {
  if (!checked) return fail(std::move(checked).error());
  return post_route(link, endpoint, std::move(checked).value(), confirm);
}

Result<json::Value> get_json_for_name(const engine::EngineLink& link, EngineEndpoint endpoint, std::string_view key,
                                      std::string_view name) {
  QOR_TRY(std::string trimmed, engine::validate_saved_image_name(name));
  return link.get_json(endpoint, key, trimmed);
}

Result<json::Value> fetch_image_for_name(const engine::EngineLink& link, EngineEndpoint endpoint,
                                         std::string_view key, std::string_view name) {
  QOR_TRY(std::string trimmed, engine::validate_saved_image_name(name));
  QOR_TRY(std::string data_url, link.fetch_image(endpoint, key, trimmed));
  return json::Value(std::move(data_url));
}

Result<json::Value> post_name(const engine::EngineLink& link, EngineEndpoint endpoint, std::string_view key,
                              std::string_view name, std::optional<std::string_view> confirm) {
  QOR_TRY(std::string trimmed, engine::validate_saved_image_name(name));
  json::Object body;
  body.insert_or_assign(std::string(key), json::Value(std::move(trimmed)));
  return post_route(link, endpoint, json::Value(std::move(body)), confirm);
}

Status install_media_commands(shell::Router& router, std::span<const MediaCommand> commands,
                              std::shared_ptr<const engine::EngineLink> link) {
  for (const MediaCommand& command : commands) {
    // body is copied out of the entry, so the handler keeps no reference to the commands span, and
    // its own copy of link keeps the engine link alive. The first install that fails ends the
    // loop, and nothing here removes the commands installed before it.
    QOR_CHECK(router.install(command.name, [body = command.body, link](shell::CallArgs& args) {
      return body(args, *link);
    }));
  }
  return {};
}

}  // namespace qor::app::studio
