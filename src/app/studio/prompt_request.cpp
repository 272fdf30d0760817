#include "app/studio/prompt_request.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/studio/generation_request.hpp"
#include "app/studio/lora_selection.hpp"
#include "core/exception_text.hpp"

namespace qor::app::studio {
namespace {

constexpr std::size_t kMaxPromptModels = 16;
constexpr std::array<std::string_view, 3> kPromptInputMembers = {"generationSettings", "negativePrompt", "loras"};

bool has_reserved_name(const json::Object& request) {
  return std::any_of(request.begin(), request.end(),
                     [](const json::Member& member) { return member.key.starts_with('_'); });
}

// Installed, available and taking a prompt, then not a video model. A registry without a
// `models` object knows no model.
Status check_prompt_model(const json::Value& registry, std::string_view model_id) {
  const json::Value* models = registry.find("models");
  const json::Value* entry = models ? models->find(model_id) : nullptr;
  if (!entry) return fail("Select an installed image model.");
  const json::Value* available = entry->find("available");
  const json::Value* requires_prompt = entry->find("requiresPrompt");
  if (!available || *available != json::Value(true) || (requires_prompt && *requires_prompt == json::Value(false))) {
    return fail("Select an available image model.");
  }
  return reject_video_models(registry, model_id);
}

Result<json::Value> validate_single_model(json::Value request, const json::Value& registry,
                                          const LoraLibrary& library) {
  json::Object& fields = *request.if_object();
  const json::Array& models = *fields.find("models")->if_array();
  if (models.size() != 1) return fail("Adapt one selected model per request.");
  const std::string* model = models.front().if_string();
  if (!model) return fail("Invalid image model.");
  // Copied: the resolution below adds members to the object that holds the name.
  const std::string model_id = *model;
  QOR_CHECK(check_prompt_model(registry, model_id));
  // The resolution only adds `_resolvedLoras` and `authoredPrompt`; the prompt stays as sent.
  QOR_CHECK(resolve_lora_selections(model_id, fields, registry, library));
  fields.take("authoredPrompt");
  return request;
}

Result<json::Value> validate_per_model(json::Value request, const json::Value& registry, const LoraLibrary& library) {
  json::Object& fields = *request.if_object();
  const std::size_t model_count = fields.find("models")->if_array()->size();
  if (model_count < 1 || model_count > kMaxPromptModels) return fail("Select one to sixteen image models.");
  json::Value inputs_value = *fields.take("modelInputs");
  json::Object* inputs = inputs_value.if_object();
  if (!inputs) return fail("Invalid per-model prompt inputs.");
  if (inputs->size() != model_count) return fail("Each selected model needs its own prompt inputs.");

  const json::Value* prompt = fields.find("prompt");
  json::Object resolved;
  for (const json::Value& element : *fields.find("models")->if_array()) {
    const std::string* model_id = element.if_string();
    if (!model_id) return fail("Invalid image model.");
    if (resolved.contains(*model_id)) return fail("Duplicate image model.");
    QOR_CHECK(check_prompt_model(registry, *model_id));
    json::Value* own = inputs->find(*model_id);
    json::Object* own_inputs = own ? own->if_object() : nullptr;
    if (!own_inputs) return fail("Missing per-model prompt inputs.");
    if (has_unknown_prompt_input_key(*own_inputs)) return fail("Invalid per-model prompt field.");
    // Each model is named once (checked above), so its inputs can be moved out.
    json::Object model_inputs = std::move(*own_inputs);
    // The prompt is lent for the resolution, which derives the authored prompt from it.
    model_inputs.insert_or_assign("prompt", prompt ? *prompt : json::Value(nullptr));
    QOR_CHECK(resolve_lora_selections(*model_id, model_inputs, registry, library));
    model_inputs.take("prompt");
    model_inputs.take("authoredPrompt");
    resolved.push_back(*model_id, std::move(model_inputs));
  }
  fields.insert_or_assign("_modelInputs", std::move(resolved));
  return request;
}

}  // namespace

bool has_unknown_prompt_input_key(const json::Object& inputs) {
  return std::any_of(inputs.begin(), inputs.end(), [](const json::Member& member) {
    return std::find(kPromptInputMembers.begin(), kPromptInputMembers.end(), member.key) == kPromptInputMembers.end();
  });
}

Result<json::Value> validate_prompt_request(json::Value request, const json::Value& registry,
                                            const LoraLibrary& library) {
  const json::Object* fields = request.if_object();
  if (!fields) return fail("Invalid prompt request.");
  // Before the form is chosen: a plain request may not carry reserved members either.
  if (has_reserved_name(*fields)) return fail("Reserved prompt fields may be supplied only by the native app.");
  const json::Value* model_aware = fields->find("modelAware");
  if (!model_aware || *model_aware != json::Value(true)) return request;
  const json::Value* models = fields->find("models");
  if (!models || !models->is_array()) return fail("Select an image model.");
  if (!fields->contains("modelInputs")) return validate_single_model(std::move(request), registry, library);
  return validate_per_model(std::move(request), registry, library);
}

Result<json::Value> prompt_request_task(json::Value request, json::Value registry, const LoraLibrary& library) {
  std::optional<Result<json::Value>> checked;
  // A check that stopped is this one sentence; what stopped it is not shown.
  if (exception_from([&] { checked = validate_prompt_request(std::move(request), registry, library); })) {
    return fail("Prompt LoRA validation stopped.");
  }
  return std::move(*checked);
}

}  // namespace qor::app::studio
