/*
 * Judges a parsed status document without any I/O or stored state. The small readers return null
 * for a member that is absent or of the wrong type, so the public checks treat both alike.
 * validate_engine_status combines identity, API version, surface, state and capabilities; the
 * build id and idleness are separate questions that a caller must ask itself.
 */
#include "app/engine/engine_status.hpp"

#include <algorithm>
#include <array>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace qor::app::engine {
namespace {

// One missing entry makes an engine incompatible. Keep the size in step with the list: removing an
// entry but leaving 17 would add an empty name that the engine would then have to report.
constexpr std::array<std::string_view, 17> kRequiredCapabilities = {
    "archive-finalized-v1",
    "clear-queue-v1",
    "engine-build-identity-v1",
    "external-runtime-selection-v1",
    "fifo-batch-queue-v1",
    "image-review-v1",
    "idle-shutdown-v1",
    "long-analysis-v1",
    "model-timing-baseline-v1",
    "queue-exact-retry-v1",
    "queue-item-cancel-v1",
    "resource-aware-scheduler-v1",
    "runtime-requirements-v1",
    "session-auth-v1",
    "signed-lora-v1",
    "signed-lora-v2",
    "video-media-v1",
};

const std::string* text_member(const EngineStatus& status, std::string_view key) {
  const json::Value* value = status.find(key);
  return value ? value->if_string() : nullptr;
}

// An empty array is treated like a missing one, so callers need only a null test.
const json::Array* capabilities(const EngineStatus& status) {
  const json::Value* value = status.find("capabilities");
  const json::Array* array = value ? value->if_array() : nullptr;
  return array && !array->empty() ? array : nullptr;
}

bool lists(const json::Array& array, std::string_view capability) {
  return std::any_of(array.begin(), array.end(), [&](const json::Value& element) {
    const std::string* text = element.if_string();
    // Elements that are not text are passed over rather than spoiling the whole list.
    return text && *text == capability;
  });
}

// These are the end states shared by the engine and its queue items; "idle" is not among them
// because it applies to the engine alone.
bool is_finished(std::string_view state) { return state == "failed" || state == "complete" || state == "cancelled"; }

// True for an empty text, so the caller has to check the length as well.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

bool is_this_application(const EngineStatus& status) {
  const std::string* application = text_member(status, "application");
  return application && *application == kBundleIdentifier;
}

bool has_all_capabilities(const EngineStatus& status) {
  const json::Array* array = capabilities(status);
  if (!array) return false;
  return std::all_of(kRequiredCapabilities.begin(), kRequiredCapabilities.end(),
                     [&](std::string_view capability) { return lists(*array, capability); });
}

bool validate_engine_status(const EngineStatus& status) {
  if (!is_this_application(status)) return false;
  const json::Value* version = status.find("apiVersion");
  // The type matters as well as the value: the text "6" gives null here and is refused.
  const std::uint64_t* number = version ? version->if_unsigned() : nullptr;
  if (!number || *number != kEngineApiVersion) return false;
  const std::string* surface = text_member(status, "surface");
  if (!surface || *surface != kEngineSurface) return false;
  const std::string* state = text_member(status, "status");
  // Any state that is not blank will do, since a busy engine is still a valid one.
  if (!state || is_blank(*state)) return false;
  return has_all_capabilities(status);
}

bool engine_build_id_matches(const EngineStatus& status, std::string_view build_id) {
  // The expected id is checked too, so an empty or malformed one matches no engine.
  if (build_id.size() != 64 || !is_hex(build_id)) return false;
  const std::string* reported = text_member(status, "engineBuildId");
  // The reported id needs no hex test of its own: equality with a checked build_id settles it.
  return reported && reported->size() == 64 && ascii_iequals(*reported, build_id);
}

// Asks for this one capability only, so an engine that fails validate_engine_status, say for its
// API version, can still pass.
bool engine_supports_idle_shutdown(const EngineStatus& status) {
  const json::Array* array = capabilities(status);
  return array && lists(*array, "idle-shutdown-v1");
}

bool engine_is_idle(const EngineStatus& status) {
  const std::string* state = text_member(status, "status");
  // A missing state counts as not idle, so an unclear answer never makes the engine look free.
  if (!state || !(*state == "idle" || is_finished(*state))) return false;
  const json::Value* worker = status.find("workerActive");
  // Only an explicit true blocks here; an absent or non-boolean member is let through, unlike a
  // missing queue below.
  if (worker && worker->if_bool() && *worker->if_bool()) return false;
  const json::Value* items = status.find("queueItems");
  const json::Array* queue = items ? items->if_array() : nullptr;
  if (!queue) return false;
  // An empty queue passes, as all_of is true for no elements. A single item with another state, or
  // with none, makes the engine busy.
  return std::all_of(queue->begin(), queue->end(), [](const json::Value& item) {
    const std::string* item_state = text_member(item, "status");
    return item_state && is_finished(*item_state);
  });
}

std::string engine_api_version_text(const EngineStatus& status) {
  const json::Value* version = status.find("apiVersion");
  return version ? json::to_compact(*version) : "unknown";
}

std::string stale_engine_message(const EngineStatus& status) {
  return "A stale or incompatible AI Qor Studio engine is still active (API " + engine_api_version_text(status) +
         "). Finish or cancel its queue, then restart the app.";
}

}  // namespace qor::app::engine
