#pragma once
// The LoRA conversion commands as the program wires them: the source picker and the save dialog
// ask the program's dialogs, the converter is found through the runtime client's launch catalog
// and the resource runtime folder setup records, and it runs with the engine's environment.
#include "app/main/app_main.hpp"
#include "app/main/process_services.hpp"
#include "app/main/runtime_wiring.hpp"
#include "app/main/setup.hpp"

namespace qor::app::main {

// Adds the conversion commands for setup.layout to the wiring, with the process's coordinator,
// stores and engine link.
void wire_conversion(AppWiring& wiring, const SetupServices& setup, const RuntimeLinks& runtime,
                     ProcessServices& process);

}  // namespace qor::app::main
