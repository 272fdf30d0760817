#pragma once
// The engine's routes: a one-byte index per path under "/api/", and the time-out each index gets.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace qor::app::engine {

// The values are the route indexes the engine bridge is built on; 6 is not in use.
enum class EngineEndpoint : std::uint8_t {
  models = 0,
  status = 1,
  runs = 2,
  folders = 3,
  history = 4,
  privacy_controls = 5,
  recent_image = 7,
  image = 8,
  uploaded_image = 9,
  image_metadata = 10,
  set_preview_state = 11,
  delete_image = 12,
  image_review = 13,
  video = 14,
  video_poster = 15,
  active_video = 16,
  video_metadata = 17,
  set_video_preview_state = 18,
  delete_video = 19,
  video_review = 20,
  use_library_image = 21,
  upload_image = 22,
  discard_upload = 23,
  generate = 24,
  retry_recovered_queue = 25,
  queue_run_next = 26,
  cancel_queue_item = 27,
  pause = 28,
  resume = 29,
  cancel = 30,
  clear_queue = 31,
  model_maintenance_begin = 32,
  model_maintenance_end = 33,
  run_state = 34,
  clear_reviewed_runs = 35,
  model_prefs = 36,
  style_engines = 37,
  assistant_analyze_image = 38,
  analyze_cancel = 39,
  assistant_prompt = 40,
  assistant_loop_start = 41,
  assistant_loop_latest = 42,
  assistant_loop_clear = 43,
  assistant_loop_state = 44,
  assistant_loop_accept = 45,
  assistant_loop_stop = 46,
  style_save = 47,
  style_folders = 48,
  style_history = 49,
  style_image = 50,
  style_image_metadata = 51,
  style_set_preview_state = 52,
  style_delete = 53,
  storage_policy = 54,
  storage_policy_test = 55,
  storage_policy_activate = 56,
  storage_policy_rollback = 57,
};

// The route's path, used verbatim as the URL path; empty for a value outside the table.
std::string_view engine_route_path(EngineEndpoint endpoint);

// The whole-exchange time-out of engine_request: a function of the index alone.
std::chrono::seconds engine_request_timeout(EngineEndpoint endpoint);

// Fixed time-outs of the other carriers.
inline constexpr std::chrono::seconds kEngineGetJsonTimeout{8};
inline constexpr std::chrono::seconds kEngineImageTimeout{12};
inline constexpr std::chrono::seconds kEngineUploadConnectTimeout{8};
inline constexpr std::chrono::seconds kEngineUploadTimeout{30};
inline constexpr std::chrono::seconds kEngineVideoTimeout{30};

}  // namespace qor::app::engine
