/*
 * Gathers what the conversion commands need into one shared ConversionServices, then queues an
 * installer that passes it to the router. The coordinator and both LoRA stores are held as plain
 * pointers into process, so process must outlive the installed commands.
 */
#include "app/main/conversion_wiring.hpp"

#include <memory>

#include "app/conversion/conversion_commands.hpp"
#include "app/engine/engine_probe.hpp"
#include "platform/process/process_env.hpp"

namespace qor::app::main {

void wire_conversion(AppWiring& wiring, const SetupServices& setup, const RuntimeLinks& runtime,
                     ProcessServices& process) {
  auto services = std::make_shared<conversion::ConversionServices>();
  services->dialogs = setup.dialogs;
  // Copies the link's shared pointer, so the request does not depend on the process reference.
  services->model_list = [link = process.engine_link] {
    return link->request({engine::EngineEndpoint::models, engine::HttpMethod::get});
  };
  services->coordinator = &process.coordinator;
  services->sources = &process.lora_sources;
  services->reviews = &process.lora_reviews;
  services->site.catalogs = runtime.catalog;
  engine::ResourceRuntimeFolder* folder = setup.resource_runtime;
  // Asked at each call because setup records the folder later, when its hook runs. A null pointer
  // gives nullopt.
  services->site.runtime_folder = [folder]() { return folder ? folder->get() : std::nullopt; };
  services->site.settings.paths = engine::EngineEnvironmentPaths::from_layout(setup.layout);
  services->site.settings.port = engine::kEnginePort;
  services->site.settings.inherited = platform::Environment::current();
  services->site.state_folder = setup.layout.state_dir;
  services->managed_lora_root = setup.layout.managed_loras_dir;
  // Shared as const from here on.
  wiring.command_installers.push_back([services = std::shared_ptr<const conversion::ConversionServices>(services)](
                                          shell::Router& router) {
    return conversion::install_conversion_commands(router, services);
  });
}

}  // namespace qor::app::main
