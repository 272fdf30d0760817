#pragma once
// The LoRA library as the program wires it: the managed store of the layout behind the page's
// library commands, and the same store behind the generation and prompt commands, whose LoRA
// selections resolve against what is installed there.
#include "app/main/app_main.hpp"
#include "app/main/process_services.hpp"
#include "platform/layout.hpp"

namespace qor::app::main {

// Adds the installers of get_managed_loras, get_loras_for_models, verify_installed_lora and
// uninstall_managed_lora (the process's coordinator and engine link), and of the generation and
// prompt assistant commands with the library over layout's managed LoRA root.
void wire_lora_library(AppWiring& wiring, const platform::Layout& layout, ProcessServices& process);

}  // namespace qor::app::main
