#include "app/main/video_playback.hpp"

#include "app/engine/video_service.hpp"

namespace qor::app::main {

shell::MediaResponse serve_private_video(const shell::MediaRequest& request, engine::VideoGrantStore& store,
                                         const engine::EngineLink& link) {
  engine::VideoReply reply = engine::serve_video_request({request.uri, request.headers}, store, link);
  return shell::MediaResponse{reply.status, std::move(reply.headers), std::move(reply.body)};
}

shell::MediaResponse serve_video_request(const shell::MediaRequest& request) {
  return serve_private_video(request, engine::video_grant_store(), engine::engine_link());
}

}  // namespace qor::app::main
