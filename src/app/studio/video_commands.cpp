/*
 * Carries out the saved-video commands against two services, the engine link and the grant store.
 * Commands that take a name validate it and query the engine with the validated string; the three
 * that take a request object share post_video_request, which differs between them only in check,
 * route and confirmation header. Playback is the one flow that uses both services: the engine must
 * answer before a grant is issued. install_video_commands binds all of this to the router through
 * one shared copy of the services.
 */
#include "app/studio/video_commands.hpp"

#include <string>
#include <utility>

#include "app/engine/saved_media.hpp"

namespace qor::app::studio {
namespace {

using engine::EngineEndpoint;
using engine::HttpMethod;

using RequestCheck = Result<json::Value> (*)(const json::Value&);

// The request check rebuilds the object (only its accepted members, `name` trimmed); the name must
// then also be a saved video's.
Result<json::Value> checked_video_request(const json::Value& request, RequestCheck check) {
  // The check must run first: the next line dereferences "name" and its string without testing
  // either, relying on the check to have refused a request that lacks them. A new RequestCheck has
  // to give the same guarantee.
  QOR_TRY(json::Value checked, check(request));
  QOR_CHECK(engine::validate_saved_video_name(*checked.find("name")->if_string()));
  return checked;
}

// What is posted is the rebuilt object, so members the check did not accept never reach the
// engine. A nullopt confirm_header means the request carries no confirmation.
Result<json::Value> post_video_request(const json::Value& request, RequestCheck check, EngineEndpoint endpoint,
                                       std::optional<std::string> confirm_header,
                                       const VideoCommandServices& services) {
  QOR_TRY(json::Value checked, checked_video_request(request, check));
  return services.engine().request({endpoint, HttpMethod::post, std::move(checked), std::move(confirm_header)});
}

}  // namespace

// Neither accessor tests its pointer, so both members must be set before any command runs.
const engine::EngineLink& VideoCommandServices::engine() const { return *link; }

engine::VideoGrantStore& VideoCommandServices::store() const { return *grants; }

Result<std::string> get_video_poster(std::string_view name, const VideoCommandServices& services) {
  QOR_TRY(std::string checked, engine::validate_saved_video_name(name));
  return services.engine().fetch_image(EngineEndpoint::video_poster, "name", checked);
}

// There is no name to validate here: the query is the fixed pair kind=poster.
Result<std::string> get_active_video_poster(const VideoCommandServices& services) {
  return services.engine().fetch_image(EngineEndpoint::active_video, "kind", "poster");
}

Result<json::Value> get_video_metadata(std::string_view name, const VideoCommandServices& services) {
  QOR_TRY(std::string checked, engine::validate_saved_video_name(name));
  return services.engine().get_json(EngineEndpoint::video_metadata, "name", checked);
}

// The order matters: if the name is refused or the metadata request fails, the function returns
// early and no grant is created for that video.
Result<json::Value> open_video_media(std::string_view name, const VideoCommandServices& services) {
  QOR_TRY(std::string checked, engine::validate_saved_video_name(name));
  QOR_CHECK(services.engine().get_json(EngineEndpoint::video_metadata, "name", checked));
  return services.store().issue_video_grant(checked);
}

Result<json::Value> set_video_preview_state(const json::Value& request, const VideoCommandServices& services) {
  return post_video_request(request, engine::validate_preview_state_request, EngineEndpoint::set_video_preview_state,
                            std::nullopt, services);
}

Result<json::Value> delete_video(const json::Value& request, const VideoCommandServices& services) {
  return post_video_request(request, engine::validate_delete_request, EngineEndpoint::delete_video,
                            "X-Qor-Video-Delete", services);
}

Result<json::Value> set_video_reviewed(const json::Value& request, const VideoCommandServices& services) {
  return post_video_request(request, engine::validate_review_request, EngineEndpoint::video_review, std::nullopt,
                            services);
}

// Works on the grant store alone; the engine link is not used.
Result<json::Value> revoke_video_media(std::string_view token, const VideoCommandServices& services) {
  return services.store().revoke_video_grant(token);
}

Status install_video_commands(shell::Router& router, VideoCommandServices services) {
  // The handlers outlive this call, so they share ownership of one const copy of the services. The
  // grant store is held by plain pointer and must itself outlive the router's use of them.
  auto shared = std::make_shared<const VideoCommandServices>(std::move(services));
  // The poster functions return a plain string while handlers return JSON, so this adapter wraps a
  // success as a JSON string and passes an error through unchanged.
  auto text = [](Result<std::string> result) -> Result<json::Value> {
    if (!result) return fail(std::move(result).error());
    return json::Value(std::move(result).value());
  };
  // Each QOR_CHECK ends the installation at the first error; handlers installed before that point
  // are not removed here.
  QOR_CHECK(router.install<"get_video_poster">([shared, text](auto& args) {
    return text(get_video_poster(args.string("name"), *shared));
  }));
  QOR_CHECK(router.install<"get_active_video_poster">(
      [shared, text](auto&) { return text(get_active_video_poster(*shared)); }));
  QOR_CHECK(router.install<"get_video_metadata">([shared](auto& args) {
    return get_video_metadata(args.string("name"), *shared);
  }));
  QOR_CHECK(router.install<"open_video_media">([shared](auto& args) {
    return open_video_media(args.string("name"), *shared);
  }));
  QOR_CHECK(router.install<"set_video_preview_state">([shared](auto& args) {
    return set_video_preview_state(args.value("request"), *shared);
  }));
  QOR_CHECK(router.install<"delete_video">([shared](auto& args) {
    return delete_video(args.value("request"), *shared);
  }));
  QOR_CHECK(router.install<"set_video_reviewed">([shared](auto& args) {
    return set_video_reviewed(args.value("request"), *shared);
  }));
  QOR_CHECK(router.install<"revoke_video_media">([shared](auto& args) {
    return revoke_video_media(args.string("token"), *shared);
  }));
  return {};
}

}  // namespace qor::app::studio
