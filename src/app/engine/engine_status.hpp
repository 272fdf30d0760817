#pragma once
// The engine's status document (GET /api/status) as the supervisor judges it: is it this
// application's engine of the current API, which build is it, and is it idle.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_value.hpp"

namespace qor::app::engine {

inline constexpr std::string_view kBundleIdentifier = "com.tessaline.qorvane.standalone";
inline constexpr std::uint64_t kEngineApiVersion = 6;
inline constexpr std::string_view kEngineSurface = "desktop";

// The status document; any JSON value the engine answered with.
using EngineStatus = json::Value;

// `application` is the bundle identifier.
bool is_this_application(const EngineStatus& status);

// Every one of the 17 required capabilities is a text element of a non-empty `capabilities`.
bool has_all_capabilities(const EngineStatus& status);

// The application, `apiVersion` exactly the unsigned integer 6, `surface` "desktop", a `status`
// text that is not blank, and all capabilities.
bool validate_engine_status(const EngineStatus& status);

// build_id is 64 hex digits and `engineBuildId` is a 64-byte text equal to it, ASCII case ignored.
bool engine_build_id_matches(const EngineStatus& status, std::string_view build_id);

// `capabilities` is a non-empty array holding "idle-shutdown-v1".
bool engine_supports_idle_shutdown(const EngineStatus& status);

// `status` is idle, failed, complete or cancelled; `workerActive` is not true; `queueItems` is an
// array whose every element has a `status` of failed, complete or cancelled.
bool engine_is_idle(const EngineStatus& status);

// `apiVersion` as compact JSON (6, 5, "6", null), or "unknown" when the member is absent.
std::string engine_api_version_text(const EngineStatus& status);

// "A stale or incompatible AI Qor Studio engine is still active (API <v>). Finish or cancel its
// queue, then restart the app."
std::string stale_engine_message(const EngineStatus& status);

}  // namespace qor::app::engine
