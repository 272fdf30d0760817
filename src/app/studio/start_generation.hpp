#pragma once
// The command that starts image generation, and the retry of the engine's recovered queue. One
// submission at a time, admitted by the operation coordinator: the registry fetch, the request
// check and the generate request all run under its submission mark, which is cleared on every
// path once the engine has answered or the attempt has failed.
#include <memory>

#include "app/engine/request_link.hpp"
#include "app/shell/operation_coordinator.hpp"
#include "app/shell/router.hpp"
#include "app/studio/lora_library.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::studio {

struct GenerationServices {
  // Required: the engine link and the coordinator, handed in by whoever builds the services.
  std::shared_ptr<const engine::EngineLink> link{};
  shell::OperationCoordinator* coordinator = nullptr;
  // Required: the installed LoRAs that selections resolve against.
  std::shared_ptr<const LoraLibrary> library{};
};

// Admission, `GET /api/models`, the check, `POST /api/generate`: the engine's reply unchanged,
// or one message.
Result<json::Value> start_generation(json::Value request, const GenerationServices& services);

// `POST /api/retry-recovered-queue` with the empty object; not gated by the coordinator.
Result<json::Value> retry_recovered_queue(const GenerationServices& services);

// Installs the bodies of start_generation and retry_recovered_queue; refused without a library.
Status install_generation_commands(shell::Router& router, GenerationServices services);

}  // namespace qor::app::studio
