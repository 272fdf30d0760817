// Preparing the managed LoRA root: created owner-only, refused when it is not a plain folder, and
// named from then on by the path its parent's descriptor resolves to, so that the byte-for-byte
// final-path checks of the store hold even when the data root is reached through a link.
#include "app/loras/managed_entries.hpp"
#include "app/loras/managed_handles.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::loras {

Result<std::filesystem::path> prepare_managed_lora_root(const std::filesystem::path& root) {
  constexpr const char* kNotPrepared = "The managed LoRA root could not be prepared.";
  auto parent = platform::open_parent_creating(root);
  if (!parent) return fail(kNotPrepared);
  if (!platform::create_dir_at(parent->fd.get(), parent->name, 0700)) return fail(kNotPrepared);
  auto info = platform::describe_at(parent->fd.get(), parent->name);
  if (!info) return fail("The managed LoRA root could not be inspected.");
  if (!info->is_directory() || info->redirected()) return fail("The LoRA storage root is redirected or unsafe.");

  QOR_TRY(std::string resolved_parent, final_path_of_handle(parent->fd.get()));
  std::filesystem::path resolved = std::filesystem::path(resolved_parent) / parent->name;
  QOR_TRY(ManagedLoraRoot opened, managed_lora_storage_path(resolved));

  // fchmod needs a descriptor that is more than a path.
  auto readable = platform::reopen_dir(opened.root.get());
  if (!readable || !platform::secure_owner_only(readable->get())) {
    return fail("The managed LoRA root could not be secured.");
  }
  return resolved;
}

}  // namespace qor::app::loras
