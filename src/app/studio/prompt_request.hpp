#pragma once
// What the engine's prompt assistant may receive: in the model-aware form only installed,
// available, prompted image models, each model's own inputs limited to the members it may hold,
// and every LoRA selection resolved into runtime records by the same resolver as generation.
// The per-model inputs are moved under the reserved `_modelInputs`, so no member that only the
// desktop side may write ever comes from the page. The plain form passes unchecked.
#include "app/studio/lora_library.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::studio {

// The request to forward (the same object, amended), or the first failing check's message.
// Reads and hashes installed LoRA files: run it on a worker thread.
Result<json::Value> validate_prompt_request(json::Value request, const json::Value& registry,
                                            const LoraLibrary& library);

// True when the per-model inputs hold a member other than `generationSettings`,
// `negativePrompt` and `loras` (exact bytes).
bool has_unknown_prompt_input_key(const json::Object& inputs);

// The worker's body: owns the request and the registry, validates, drops the registry. A check
// that ends without a result gives "Prompt LoRA validation stopped.".
Result<json::Value> prompt_request_task(json::Value request, json::Value registry, const LoraLibrary& library);

}  // namespace qor::app::studio
