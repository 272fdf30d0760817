/*
 * Maps an endpoint value to its URL path and its time-out. The path is read from a table by the
 * endpoint's number, the time-out from a switch on the same value. A new endpoint therefore needs
 * a path at exactly its position, while its time-out is 8 s unless a case is added.
 */
#include "app/engine/routes.hpp"

#include <array>

namespace qor::app::engine {
namespace {

// The highest endpoint value, 57, plus one. A longer list would not compile, but a shorter one
// would silently leave empty paths at the end.
constexpr std::size_t kTableSize = 58;

// Indexed by the route index; the unused index 6 holds an empty path.
constexpr std::array<std::string_view, kTableSize> kPaths{
    "/api/models",
    "/api/status",
    "/api/runs",
    "/api/folders",
    "/api/history",
    "/api/privacy-controls",
    "",
    "/api/recent-image",
    "/api/image",
    "/api/uploaded-image",
    "/api/image-metadata",
    "/api/set-preview-state",
    "/api/delete-image",
    "/api/image-review",
    "/api/video",
    "/api/video-poster",
    "/api/active-video",
    "/api/video-metadata",
    "/api/set-video-preview-state",
    "/api/delete-video",
    "/api/video-review",
    "/api/use-library-image",
    "/api/upload-image",
    "/api/discard-upload",
    "/api/generate",
    "/api/retry-recovered-queue",
    "/api/queue-run-next",
    "/api/cancel-queue-item",
    "/api/pause",
    "/api/resume",
    "/api/cancel",
    "/api/clear-queue",
    "/api/model-maintenance/begin",
    "/api/model-maintenance/end",
    "/api/run-state",
    "/api/clear-reviewed-runs",
    "/api/model-prefs",
    "/api/style-engines",
    "/api/assistant/analyze-image",
    "/api/analyze-cancel",
    "/api/assistant/prompt",
    "/api/assistant/loop/start",
    "/api/assistant/loop/latest",
    "/api/assistant/loop/clear",
    "/api/assistant/loop/state",
    "/api/assistant/loop/accept",
    "/api/assistant/loop/stop",
    "/api/style-save",
    "/api/style-folders",
    "/api/style-history",
    "/api/style-image",
    "/api/style-image-metadata",
    "/api/style-set-preview-state",
    "/api/style-delete",
    "/api/storage-policy",
    "/api/storage-policy/test",
    "/api/storage-policy/activate",
    "/api/storage-policy/rollback",
};

}  // namespace

std::string_view engine_route_path(EngineEndpoint endpoint) {
  // Position alone ties a path to its endpoint: style_save is 47 and reads kPaths[47],
  // "/api/style-save". Swapping two table lines would still compile and would send requests to the
  // wrong route.
  auto index = static_cast<std::size_t>(endpoint);
  // The one-byte enum can carry values up to 255, so 58 and above must not reach the array.
  return index < kTableSize ? kPaths[index] : std::string_view();
}

std::chrono::seconds engine_request_timeout(EngineEndpoint endpoint) {
  using std::chrono::seconds;
  switch (endpoint) {
    case EngineEndpoint::generate: return seconds(120);
    // Four hours, the longest of these limits.
    case EngineEndpoint::assistant_analyze_image: return seconds(14'400);
    case EngineEndpoint::assistant_prompt: return seconds(900);
    case EngineEndpoint::assistant_loop_start: return seconds(600);
    case EngineEndpoint::assistant_loop_state: return seconds(30);
    case EngineEndpoint::assistant_loop_accept:
    case EngineEndpoint::assistant_loop_stop: return seconds(60);
    case EngineEndpoint::style_save: return seconds(120);
    // Also covers assistant_loop_latest and assistant_loop_clear, unlike the other loop routes,
    // and values without an enumerator.
    default: return seconds(8);
  }
}

}  // namespace qor::app::engine
