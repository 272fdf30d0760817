#pragma once
// A model's LoRA selections (its `loras` array) proved against the model's contract in the engine
// registry and against the signed package installed on disk, then written as runtime records
// under `_resolvedLoras` in the same object, so that the engine works only from facts checked
// here.
#include <string_view>

#include "app/studio/lora_library.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::studio {

// Checks `object`'s `loras` for `model_id` and adds `_resolvedLoras` (and `authoredPrompt` when
// the object has none). Nothing is written until every selection has passed. Reads and hashes
// installed files: run it on a worker thread.
Status resolve_lora_selections(std::string_view model_id, json::Object& object, const json::Value& registry,
                               const LoraLibrary& library);

}  // namespace qor::app::studio
