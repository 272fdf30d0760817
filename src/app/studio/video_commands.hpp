#pragma once
// The saved-video commands: posters, metadata, private playback, preview state, the reviewed
// flag and deletion. Each checks its arguments with the saved-media checks (nothing is sent when
// one fails), forwards exactly one request to one engine route and returns the engine's answer
// unchanged. Opening a video for playback issues a private grant once the engine has confirmed
// the video exists; revoking one ends it.
#include <memory>
#include <string_view>

#include "app/engine/request_link.hpp"
#include "app/engine/video_grants.hpp"
#include "app/shell/router.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::studio {

struct VideoCommandServices {
  // Both required: the engine link and the grant store the video service also reads.
  std::shared_ptr<const engine::EngineLink> link{};
  engine::VideoGrantStore* grants = nullptr;

  const engine::EngineLink& engine() const;
  engine::VideoGrantStore& store() const;
};

Result<std::string> get_video_poster(std::string_view name, const VideoCommandServices& services);
Result<std::string> get_active_video_poster(const VideoCommandServices& services);
Result<json::Value> get_video_metadata(std::string_view name, const VideoCommandServices& services);
// The metadata request confirms the video exists (its answer is dropped); then a grant {token, url}.
Result<json::Value> open_video_media(std::string_view name, const VideoCommandServices& services);
Result<json::Value> set_video_preview_state(const json::Value& request, const VideoCommandServices& services);
// Sent with X-Qor-Video-Delete: confirm.
Result<json::Value> delete_video(const json::Value& request, const VideoCommandServices& services);
Result<json::Value> set_video_reviewed(const json::Value& request, const VideoCommandServices& services);
Result<json::Value> revoke_video_media(std::string_view token, const VideoCommandServices& services);

// Installs the eight bodies.
Status install_video_commands(shell::Router& router, VideoCommandServices services);

}  // namespace qor::app::studio
