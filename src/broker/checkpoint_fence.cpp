#include "broker/checkpoint_fence.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "broker/checkpoint_data.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;

// What a folder of the walk is, read without following a link.
Result<platform::FileInfo> inspect_folder(const fs::path& path) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail("Could not inspect verified runtime directory: " + platform::message_with_code(parent.error()));
  auto info = platform::describe_at(parent->fd.get(), parent->name);
  if (!info) return fail("Could not inspect verified runtime directory: " + platform::message_with_code(info.error()));
  if (!info->is_directory() || info->redirected()) return fail("A verified runtime directory is redirected or invalid");
  return *info;
}

}  // namespace

Result<platform::FileIdentity> file_identity(const fs::path& path) {
  auto fd = platform::open_path(path);
  if (!fd) return fail("Could not open a verified runtime directory identity: " + platform::message_with_code(fd.error()));
  auto info = platform::stat_fd(fd->get());
  if (!info) return fail("Could not read a verified runtime directory identity: " + platform::message_with_code(info.error()));
  return platform::identity_of(*info);
}

Result<std::uint64_t> root_identity(const fs::path& path) {
  auto info = platform::stat_path(path);
  if (!info) return fail("Could not inspect verified runtime root: " + platform::message_with_code(info.error()));
  if (!info->is_directory() || info->redirected()) return fail("A verified runtime root is redirected or invalid");
  QOR_TRY(platform::FileIdentity identity, file_identity(path));
  return identity.file_reference;
}

Result<JournalPosition> query_change_journal(const fs::path& data_root, const platform::FenceClock& clock) {
  QOR_TRY(platform::FileIdentity root, file_identity(data_root));
  auto fence = platform::change_fence_id(data_root);
  if (!fence) return fail("Could not query the change fence: " + platform::message_with_code(fence.error()));
  JournalPosition position;
  position.journal_id = *fence;
  position.lowest_valid_usn = 0;
  position.next_usn = platform::change_fence_now(clock);
  position.volume_serial = root.volume_serial;
  return position;
}

Result<bool> scan_change_journal(std::int64_t from, std::int64_t to, const TrackedSet& tracked,
                                 const TrackedScope& scope) {
  // A position later than the end means the clock went back: nothing after it can be judged.
  if (from > to) return true;
  struct stat root {};
  if (::stat(scope.data_root.c_str(), &root) != 0) {
    return fail("Could not read the change fence: " + platform::message_with_code(platform::last_os_error()));
  }
  platform::FenceScope fence;
  fence.device = root.st_dev;
  for (std::string_view name : kTrackedRoots) fence.trees.push_back(scope.data_root / name);
  fence.files.push_back(scope.image_path);
  auto verdict = platform::scan_change_fence(fence, from, tracked, kMaxFenceEntries);
  if (!verdict) return fail("Could not read the change fence: " + platform::message_with_code(verdict.error()));
  if (*verdict == platform::FenceVerdict::over_limit) return fail("The change-fence proof exceeded its bounded work limit");
  return *verdict == platform::FenceVerdict::changed;
}

Status track_root_folders(const fs::path& root, TrackedSet& tracked) {
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    QOR_TRY(platform::FileInfo info, inspect_folder(folder));
    tracked.insert(platform::identity_of(info).file_reference);
    if (tracked.size() > kMaxTrackedReferences) return fail("Verified runtime directory inventory exceeded its limit");
    auto dir = platform::open_dir_nofollow(folder);
    if (!dir) return fail("Could not enumerate verified runtime directories: " + platform::message_with_code(dir.error()));
    auto names = platform::list_dir(dir->get());
    if (!names) return fail("Could not enumerate verified runtime directories: " + platform::message_with_code(names.error()));
    for (const std::string& name : *names) {
      auto entry = platform::describe_at(dir->get(), name);
      if (!entry) return fail("Could not enumerate a verified runtime directory: " + platform::message_with_code(entry.error()));
      if (entry->redirected()) return fail("A verified runtime directory contains a redirected entry");
      if (entry->is_directory()) stack.push_back(folder / name);
    }
  }
  return {};
}

}  // namespace qor::broker
