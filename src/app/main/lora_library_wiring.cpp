/*
 * Queues three installers: library commands, generation and prompt assistant. The first works on
 * the managed root through its own services, while the other two share one read-only library
 * object over that same root, so selections in either resolve against the same store.
 */
#include "app/main/lora_library_wiring.hpp"

#include <memory>

#include "app/loras/lora_commands.hpp"
#include "app/loras/lora_runtime_cache.hpp"
#include "app/loras/managed_lora_library.hpp"
#include "app/studio/assistant_commands.hpp"
#include "app/studio/start_generation.hpp"

namespace qor::app::main {

void wire_lora_library(AppWiring& wiring, const platform::Layout& layout, ProcessServices& process) {
  auto services = std::make_shared<loras::LoraCommandServices>();
  services->managed_root = layout.managed_loras_dir;
  services->runtime_cache = loras::lora_runtime_cache_dir(layout);
  // Carries a plain pointer to the process's coordinator and a shared engine link.
  services->maintenance = process.maintenance_link();
  wiring.command_installers.push_back(
      [services](shell::Router& router) { return loras::install_lora_library_commands(router, services); });

  std::shared_ptr<const studio::LoraLibrary> library = loras::managed_lora_library(layout.managed_loras_dir);
  // The coordinator is captured by address and must outlive the installed commands; the library
  // and link are shared.
  wiring.command_installers.push_back(
      [library, link = process.engine_link, coordinator = &process.coordinator](shell::Router& router) {
        return studio::install_generation_commands(router,
                                                   {.link = link, .coordinator = coordinator, .library = library});
      });
  wiring.command_installers.push_back([library, link = process.engine_link](shell::Router& router) {
    return studio::install_assistant_commands(router, {.link = link, .library = library});
  });
}

}  // namespace qor::app::main
