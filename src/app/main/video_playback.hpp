#pragma once
// The qor-media scheme's service in the program: the shell's request and response around the
// engine bridge's private video playback, with the grant store and link it is handed.
#include <memory>

#include "app/engine/request_link.hpp"
#include "app/engine/video_grants.hpp"
#include "app/shell/media.hpp"
#include "app/shell/responder.hpp"

namespace qor::app::main {

shell::MediaResponse serve_private_video(const shell::MediaRequest& request, engine::VideoGrantStore& store,
                                         const engine::EngineLink& link);

// serve_private_video over this store and link as the shell's video service.
shell::VideoService video_service(engine::VideoGrantStore& store, std::shared_ptr<const engine::EngineLink> link);

}  // namespace qor::app::main
