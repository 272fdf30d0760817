/*
 * Translates between the shell's media types and the engine's private video playback: URI and
 * headers go in, and the reply's parts are moved out. The callable from video_service shares
 * ownership of the link but just refers to the store, which must outlive it.
 */
#include "app/main/video_playback.hpp"

#include <utility>

#include "app/engine/video_service.hpp"

namespace qor::app::main {

shell::MediaResponse serve_private_video(const shell::MediaRequest& request, engine::VideoGrantStore& store,
                                         const engine::EngineLink& link) {
  engine::VideoReply reply = engine::serve_video_request({request.uri, request.headers}, store, link);
  return shell::MediaResponse{reply.status, std::move(reply.headers), std::move(reply.body)};
}

shell::VideoService video_service(engine::VideoGrantStore& store, std::shared_ptr<const engine::EngineLink> link) {
  return [&store, link = std::move(link)](const shell::MediaRequest& request) {
    return serve_private_video(request, store, *link);
  };
}

}  // namespace qor::app::main
