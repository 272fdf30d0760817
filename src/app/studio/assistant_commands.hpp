#pragma once
// The prompt assistant and the refine loop. Both live in the engine, which keeps every state:
// these commands keep none and retry nothing. Each sends its requests through the link and hands
// back the engine's reply unchanged, or one sentence. Only the prompt request is checked here
// (against a registry fetched anew for every call); of the refine loop's requests only the
// start is looked at.
#include <memory>
#include <string_view>

#include "app/engine/request_link.hpp"
#include "app/shell/router.hpp"
#include "app/studio/lora_library.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::studio {

struct AssistantServices {
  // Required: the engine link every body sends through.
  std::shared_ptr<const engine::EngineLink> link{};
  // Required: the installed LoRAs that the prompt's selections resolve against.
  std::shared_ptr<const LoraLibrary> library{};
};

// `GET /api/models`, the prompt check, `POST /api/assistant/prompt` with the checked request.
Result<json::Value> assist_prompt(json::Value request, const engine::EngineLink& link, const LoraLibrary& library);

// 16 to 64 bytes of ASCII letters, digits and "-" (a UUID text passes), sent as
// {"cancelRequestId": id} to the prompt route; else "Invalid assistant request identifier.".
Result<json::Value> cancel_prompt_assistance(std::string_view request_id, const engine::EngineLink& link);

// Any object goes to `POST /api/assistant/loop/start` unchanged; anything else is
// "Invalid Refine request.".
Result<json::Value> start_assistant_loop(json::Value request, const engine::EngineLink& link);

// Installs the eight bodies: the three above and the loop's five plain forwarders; refused
// without a library.
Status install_assistant_commands(shell::Router& router, AssistantServices services);

}  // namespace qor::app::studio
