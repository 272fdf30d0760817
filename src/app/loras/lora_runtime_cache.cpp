/*
 * Deletes the cache folders that belong to one manifest digest, in two passes over a single opened
 * root. The first pass checks every matching folder and notes its name and file identity; the
 * second removes them, handing the identity back so that a folder swapped in meanwhile is not
 * taken for the noted one. A refusal in the first pass therefore comes before anything has been
 * removed.
 */
#include "app/loras/lora_runtime_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "app/loras/managed_entries.hpp"
#include "app/loras/managed_handles.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/step_hook.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

// Whether the cache is there, following links as any path lookup does; an error other than a
// missing path is no answer.
Result<bool> cache_present(const fs::path& cache_root) {
  struct stat st {};
  if (::stat(cache_root.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent component is not a folder, so the cache cannot exist there either.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail("The private LoRA runtime cache root is unavailable.");
}

// The cache opened by the path its parent resolves to, so that a data root reached through a link
// still passes the final-path check while a linked cache folder does not.
Result<ManagedLoraRoot> open_cache_root(const fs::path& cache_root) {
  auto parent = platform::open_parent(cache_root);
  if (!parent) return fail(parent.error().message);
  // Only the parent is resolved; the last component is appended as it stands. With /link pointing
  // to /data, /link/lora-runtime-cache is opened as /data/lora-runtime-cache.
  QOR_TRY(std::string resolved_parent, final_path_of_handle(parent->fd.get()));
  return managed_lora_storage_path(fs::path(resolved_parent) / parent->name);
}

// Keeps no descriptor: the entry opened to learn the identity is closed again in each round of the
// loop, so a large cache does not use up file handles.
struct NotedEntry {
  std::string name;
  FileIdentity identity;
};

}  // namespace

fs::path lora_runtime_cache_dir(const platform::Layout& layout) { return layout.state_dir / "lora-runtime-cache"; }

Status retire_lora_runtime_cache(const fs::path& cache_root, std::string_view manifest_sha256) {
  // Checked before it becomes a prefix, since a shortened digest would also match the folders of
  // other LoRAs.
  if (!is_lower_hex(manifest_sha256, 64)) return fail("The installed LoRA manifest identity is invalid.");
  QOR_TRY(bool present, cache_present(cache_root));
  if (!present) return {};
  auto opened = open_cache_root(cache_root);
  if (!opened) return fail("The private LoRA runtime cache root is unsafe.");
  const ManagedLoraRoot& root = *opened;
  const std::string prefix = std::string(manifest_sha256) + "-";
  if (!check_single_entry_name(prefix)) return fail("The private LoRA runtime cache entry is unsafe.");

  auto names = platform::list_dir(root.root.get());
  if (!names) return fail("The managed LoRA root could not be inspected.");
  std::vector<NotedEntry> noted;
  for (const std::string& name : *names) {
    // This test comes before the prefix test, so even an unrelated undecodable name stops the
    // call.
    if (!is_valid_utf8(name)) return fail("A managed LoRA entry has an invalid local identity.");
    if (!name.starts_with(prefix)) continue;
    QOR_CHECK(check_single_entry_name(name));
    auto info = platform::describe_at(root.root.get(), name);
    if (!info) return fail("A managed LoRA entry could not be inspected.");
    if (!info->is_directory() || info->redirected()) return fail(std::string(kEntryRedirected));
    QOR_TRY(ManagedEntry entry, open_managed_entry(root, name));
    noted.push_back({name, entry.identity});
  }
  std::sort(noted.begin(), noted.end(), [](const NotedEntry& a, const NotedEntry& b) { return a.name < b.name; });
  for (const NotedEntry& entry : noted) {
    // Nothing is rolled back. A repeated call lists the cache afresh and continues with what is
    // left.
    if (!remove_managed_entry_tree(root, entry.name, entry.identity)) {
      return fail("Could not remove the private LoRA runtime cache safely.");
    }
    platform::step_reached("lora-cache.entry-removed");
  }
  return {};
}

}  // namespace qor::app::loras
