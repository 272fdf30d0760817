#include "app/loras/lora_startup.hpp"

#include <cerrno>

#include "platform/dirs.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace qor::app::loras {

Status LoraRootStandIn::prepare_managed_lora_root() {
  constexpr const char* kUnsafe = "The LoRA storage root is redirected or unsafe.";
  auto parent = platform::open_parent(root_);
  if (!parent) return fail("The managed LoRA root could not be prepared.");
  auto info = platform::stat_at(parent->fd.get(), parent->name);
  if (!info && !info.error().not_found()) return fail("The managed LoRA root could not be inspected.");
  auto dir = platform::make_dir_at(parent->fd.get(), parent->name, 0700);
  if (!dir) {
    if (dir.error().unsafe() || dir.error().code == ENOTDIR) return fail(kUnsafe);
    return fail("The managed LoRA root could not be prepared.");
  }
  if (!platform::secure_owner_only(dir->get())) return fail("The managed LoRA root could not be secured.");
  return {};
}

}  // namespace qor::app::loras
