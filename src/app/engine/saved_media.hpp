#pragma once
// Checks on what the desktop side forwards about saved media and on what the engine sends back.
// All are pure: they look at their input only and return the checked value or one sentence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::engine {

// Bounds of a video reply: body bytes per reply, and the size of a whole video.
inline constexpr std::uint64_t kMaxVideoReplyBytes = 8'388'608;
inline constexpr std::uint64_t kMaxVideoBytes = 536'870'912;

// A relative name in the engine's media store, "/" separated; returns it trimmed.
Result<std::string> validate_saved_image_name(std::string_view name);
// A saved name ending in ".mp4" (any ASCII case); returns it trimmed, case kept.
Result<std::string> validate_saved_video_name(std::string_view name);

// Request objects are rebuilt from their accepted members only, `name` trimmed.
Result<json::Value> validate_delete_request(const json::Value& request);
Result<json::Value> validate_review_request(const json::Value& request);
Result<json::Value> validate_preview_state_request(const json::Value& request);

// The canonical type ("image/png", "image/jpeg" or "image/webp") of an image reply's
// Content-Type; an absent header counts as empty.
Result<std::string> check_engine_image_type(std::optional<std::string_view> content_type);

// Checks a video reply's status, Content-Range (only when every byte is a tab or printable
// ASCII) and body length.
Status parse_video_range_response(int status, std::optional<std::string_view> content_range,
                                  std::uint64_t body_length);

}  // namespace qor::app::engine
