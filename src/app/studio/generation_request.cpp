/*
 * Checks a generation request from the page against the engine's model registry and has its LoRA
 * selections resolved. A request takes one of two roads: with a modelQueue, the entries are
 * checked and resolved one by one, otherwise the single top-level model is. Resolution works
 * inside the request object, and that same object is returned, so callers must go on with the
 * result and not with what they sent. The first failed check ends the work with one sentence.
 */
#include "app/studio/generation_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/studio/lora_selection.hpp"
#include "core/exception_text.hpp"

namespace qor::app::studio {
namespace {

// The smallest member name beginning with "_", as the names sort by their bytes.
std::optional<std::string> first_reserved_name(const json::Object& object) {
  // Picking the smallest name keeps the message independent of member order: with "_b" and "_a"
  // present, "_a" is named either way.
  std::optional<std::string> first;
  for (const json::Member& member : object) {
    if (member.key.starts_with('_') && (!first || member.key < *first)) first = member.key;
  }
  return first;
}

Status refuse_reserved(const json::Object& object, std::string_view message_start) {
  if (auto name = first_reserved_name(object)) {
    return fail(std::string(message_start) + *name + " may be supplied only by the native app.");
  }
  return {};
}

// An absent member passes, but a null one is present without being a boolean and is refused.
Status check_flag(const json::Object& request, std::string_view member) {
  const json::Value* value = request.find(member);
  if (value && !value->is_bool()) return fail(std::string(member) + " must be true or false.");
  return {};
}

// Only a non-negative JSON integer counts; 1.0, 1e2, "3" and null do not.
Status check_count(const json::Object& request, std::string_view member, std::uint64_t maximum) {
  const json::Value* value = request.find(member);
  if (!value) return {};
  const std::uint64_t* n = value->if_unsigned();
  if (!n) return fail(std::string(member) + " must be an integer.");
  // Both ends are included: with a maximum of 12, the values 1 and 12 pass while 0 and 13 are
  // refused. A negative number has already failed above as not being an integer.
  if (*n < 1 || *n > maximum) return fail(std::string(member) + " is outside the supported range.");
  return {};
}

// Runs before the request is known to be an object. Only the exact text "video" counts; a missing
// or non-string mediaType is not a video request.
bool is_video_request(const json::Value& request) {
  const json::Value* media = request.find("mediaType");
  const std::string* text = media ? media->if_string() : nullptr;
  return text && *text == "video";
}

bool has_non_empty_array(const json::Object& request, std::string_view member) {
  const json::Value* value = request.find(member);
  const json::Array* array = value ? value->if_array() : nullptr;
  return array && !array->empty();
}

// The entry is taken as mutable because resolution works directly on its settings. Reserved names
// are looked for at both levels, the entry and its settings, since either could carry a member
// meant for the native app alone.
Status validate_queue_entry(json::Value& entry, const json::Value& registry, const LoraLibrary& library) {
  json::Object* fields = entry.if_object();
  if (!fields) return fail("The model queue contains an invalid entry.");
  QOR_CHECK(refuse_reserved(*fields, "Reserved model queue field "));
  const json::Value* model = fields->find("model");
  const std::string* model_id = model ? model->if_string() : nullptr;
  if (!model_id) return fail("The model queue contains an invalid model.");
  QOR_CHECK(reject_video_models(registry, *model_id));
  json::Value* settings_value = fields->find("settings");
  json::Object* settings = settings_value ? settings_value->if_object() : nullptr;
  if (!settings) return fail("The model queue contains invalid settings.");
  QOR_CHECK(refuse_reserved(*settings, "Reserved per-model field "));
  return resolve_lora_selections(*model_id, *settings, registry, library);
}

}  // namespace

// Refuses only what the registry marks as video. A model that is not listed, or has no kind,
// passes here, so success does not mean that the model exists.
Status reject_video_models(const json::Value& registry, std::string_view model_id) {
  const json::Value* models = registry.find("models");
  const json::Value* entry = models ? models->find(model_id) : nullptr;
  const json::Value* kind = entry ? entry->find("kind") : nullptr;
  const std::string* text = kind ? kind->if_string() : nullptr;
  if (text && *text == "video") return fail(std::string(kVideoUnavailable));
  return {};
}

Result<json::Value> validate_generation_request(json::Value request, const json::Value& registry,
                                                const LoraLibrary& library) {
  // The media type is looked at before the request's form, so a video request is always told so.
  if (is_video_request(request)) return fail(std::string(kVideoUnavailable));
  // This points into request, so what resolution changes through it is part of the value returned
  // at the end.
  json::Object* fields = request.if_object();
  if (!fields) return fail("The generation request must be an object.");
  QOR_CHECK(refuse_reserved(*fields, "Reserved generation field "));
  QOR_CHECK(check_flag(*fields, "pictureBookMode"));
  QOR_CHECK(check_flag(*fields, "continueOnFailure"));
  QOR_CHECK(check_count(*fields, "imageCount", 12));
  QOR_CHECK(check_count(*fields, "runCount", 20));
  const bool top_level_loras = has_non_empty_array(*fields, "loras");

  // The presence of modelQueue alone chooses this road; a top-level model beside it is not looked
  // at.
  if (json::Value* queue_value = fields->find("modelQueue")) {
    json::Array* queue = queue_value->if_array();
    if (!queue) return fail("The model queue must be an array.");
    // LoRAs at the top level would not say which queued model they belong to. An empty loras array
    // names none and is let through.
    if (top_level_loras) return fail("Put each LoRA beneath its compatible queued model.");
    // Entries are handled in queue order, and the first bad one refuses the whole request.
    for (json::Value& entry : *queue) QOR_CHECK(validate_queue_entry(entry, registry, library));
    return request;
  }

  const json::Value* model = fields->find("model");
  const std::string* model_id = model ? model->if_string() : nullptr;
  if (!model_id) return fail("Select an installed model.");
  // Copied: the resolution below may add members to the object that holds the name.
  const std::string id = *model_id;
  QOR_CHECK(reject_video_models(registry, id));
  QOR_CHECK(resolve_lora_selections(id, *fields, registry, library));
  return request;
}

// Takes the registry by value so that it lives for the whole call; the lambda only borrows it,
// along with the request and the library.
Result<json::Value> generation_request_task(json::Value request, json::Value registry, const LoraLibrary& library) {
  return run_catching("The LoRA validation task stopped unexpectedly: ",
                      [&] { return validate_generation_request(std::move(request), registry, library); });
}

}  // namespace qor::app::studio
