/*
 * Prepares the root through the shared function, passing on only success or failure.
 */
#include "app/loras/lora_startup.hpp"

#include "app/loras/managed_entries.hpp"

namespace qor::app::loras {

Status ManagedLoraStartup::prepare_managed_lora_root() {
  QOR_CHECK(loras::prepare_managed_lora_root(root_));
  return {};
}

}  // namespace qor::app::loras
