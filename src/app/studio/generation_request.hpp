#pragma once
// What the engine may receive of a generation request: video refused, members reserved to the
// desktop side refused, counts bounded, and every model's LoRA selections resolved into runtime
// records. Every other member passes to the engine as the front end sent it.
#include <string_view>

#include "app/studio/lora_library.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::studio {

inline constexpr std::string_view kVideoUnavailable = "Video workflows are unavailable in this hardware release.";

// The request to forward (amended in place with `_resolvedLoras`), or the first failing check's
// message. Reads and hashes installed LoRA files: run it on a worker thread.
Result<json::Value> validate_generation_request(json::Value request, const json::Value& registry,
                                                const LoraLibrary& library);

// Refuses a model whose registry entry has `kind` "video"; every other case passes (an unknown
// model is for later checks to judge).
Status reject_video_models(const json::Value& registry, std::string_view model_id);

// The worker's body: owns the request and the registry, validates, drops the registry. A failure
// that escapes the validation becomes "The LoRA validation task stopped unexpectedly: {failure}".
Result<json::Value> generation_request_task(json::Value request, json::Value registry, const LoraLibrary& library);

}  // namespace qor::app::studio
