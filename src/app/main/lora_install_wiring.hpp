#pragma once
// The LoRA package picker and install commands as the program wires them: the process's review
// store, coordinator and engine link, the layout's managed LoRA root, and the program's dialogs.
#include <memory>

#include "app/main/app_main.hpp"
#include "app/main/process_services.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/layout.hpp"

namespace qor::app::main {

// Adds the installer of pick_lora_bundle and install_lora_bundle to the wiring.
void wire_lora_install(AppWiring& wiring, const platform::Layout& layout, std::shared_ptr<platform::Dialogs> dialogs,
                       ProcessServices& process);

}  // namespace qor::app::main
