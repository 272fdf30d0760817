#pragma once
// The qor-media scheme's service in the program: the shell's request and response around the
// engine bridge's private video playback, with the process's grant store and link.
#include "app/engine/request_link.hpp"
#include "app/engine/video_grants.hpp"
#include "app/shell/responder.hpp"

namespace qor::app::main {

shell::MediaResponse serve_private_video(const shell::MediaRequest& request, engine::VideoGrantStore& store,
                                         const engine::EngineLink& link);

// serve_private_video with the process's store and link: the shell's video service.
shell::MediaResponse serve_video_request(const shell::MediaRequest& request);

}  // namespace qor::app::main
