#pragma once
// Private video playback: each request of the qor-media scheme names a grant token; the service
// checks the grant, forwards the request with its byte range to the engine's video route, checks
// the engine's reply strictly and answers the web view with at most 8 MiB of video or a short
// plain-text error. It never fails otherwise, and it blocks its thread on the engine for up to
// 30 s: run it on the request's own thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/engine/request_link.hpp"
#include "app/engine/video_grants.hpp"

namespace qor::app::engine {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the web view asked.
struct VideoRequest {
  std::string uri;
  HeaderList headers;
};

// The complete answer to the web view.
struct VideoReply {
  int status = 200;
  HeaderList headers;
  std::string body;
};

inline constexpr std::string_view kVideoConnectionUnavailable = "Local video connection is unavailable.";
inline constexpr std::string_view kVideoEngineSilent = "The local video engine is not responding.";
inline constexpr std::string_view kVideoUnavailable = "The saved video is unavailable.";
inline constexpr std::string_view kVideoTypeInvalid = "The local engine returned an invalid video type.";
inline constexpr std::string_view kVideoRangeOversized = "The local engine returned an oversized video range.";

// A plain-text error reply: status, Content-Type "text/plain; charset=utf-8", Cache-Control
// "no-store, max-age=0", X-Content-Type-Options "nosniff", and the message as body.
VideoReply media_error_response(int status, std::string_view message);

// The token of a request URI: its path with every leading and trailing "/" removed. The host and
// the query are not looked at.
std::string_view video_request_token(std::string_view uri);

// Serves one scheme request for the grants of store through link (base address, credential).
VideoReply serve_video_request(const VideoRequest& request, VideoGrantStore& store, const EngineLink& link);

}  // namespace qor::app::engine
