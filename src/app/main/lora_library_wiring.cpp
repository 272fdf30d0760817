#include "app/main/lora_library_wiring.hpp"

#include <memory>

#include "app/loras/lora_commands.hpp"
#include "app/loras/lora_runtime_cache.hpp"
#include "app/loras/managed_lora_library.hpp"
#include "app/studio/assistant_commands.hpp"
#include "app/studio/start_generation.hpp"

namespace qor::app::main {

void wire_lora_library(AppWiring& wiring, const platform::Layout& layout) {
  auto services = std::make_shared<loras::LoraCommandServices>();
  services->managed_root = layout.managed_loras_dir;
  services->runtime_cache = loras::lora_runtime_cache_dir(layout);
  wiring.command_installers.push_back(
      [services](shell::Router& router) { return loras::install_lora_library_commands(router, services); });

  std::shared_ptr<const studio::LoraLibrary> library = loras::managed_lora_library(layout.managed_loras_dir);
  wiring.command_installers.push_back([library](shell::Router& router) {
    return studio::install_generation_commands(router, {.library = library});
  });
  wiring.command_installers.push_back([library](shell::Router& router) {
    return studio::install_assistant_commands(router, {.library = library});
  });
}

}  // namespace qor::app::main
