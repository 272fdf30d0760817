/*
 * Supplies the file identities and fence positions from which a checkpoint is built and later
 * judged. A position joins the fence's id and the clock's present value with the volume serial of
 * the data root. The folder walk fills a set of file references, and the scan then asks the
 * platform's change fence whether anything in that set or scope changed since a position. Failures
 * come back as errors, apart from a clock that went back, which counts as a change.
 */
#include "broker/checkpoint_fence.hpp"

#include <sys/stat.h>

#include <string>

#include "broker/checkpoint_data.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/tree_walk.hpp"

namespace qor::broker {
namespace fs = std::filesystem;

Result<platform::FileIdentity> file_identity(const fs::path& path) {
  // The identity is read from the opened descriptor, so it describes the very object that was
  // opened, even if the path is replaced meanwhile.
  auto fd = platform::open_path(path);
  if (!fd) return fail("Could not open a verified runtime directory identity: " + platform::message_with_code(fd.error()));
  auto info = platform::stat_fd(fd->get());
  if (!info) return fail("Could not read a verified runtime directory identity: " + platform::message_with_code(info.error()));
  return platform::identity_of(*info);
}

Result<std::uint64_t> root_identity(const fs::path& path) {
  auto info = platform::stat_path(path);
  if (!info) return fail("Could not inspect verified runtime root: " + platform::message_with_code(info.error()));
  // Tested before file_identity, which follows links and would otherwise return the identity of a
  // link's target.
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
  // With zero as the lowest position, the callers' lower-bound test passes for every position that
  // is not negative.
  position.lowest_valid_usn = 0;
  position.next_usn = platform::change_fence_now(clock);
  position.volume_serial = root.volume_serial;
  return position;
}

// The end position serves only the clock test: from 500 to 400 answers true at once, while 500 to
// 500 still scans. The scan itself is given just the start.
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
  // Too much work is an error and not a verdict: build_catalog_checkpoint passes the message on,
  // while still_holds treats it like a change and gives the record up.
  if (*verdict == platform::FenceVerdict::over_limit) return fail("The change-fence proof exceeded its bounded work limit");
  return *verdict == platform::FenceVerdict::changed;
}

Status track_root_folders(const fs::path& root, TrackedSet& tracked) {
  auto parent = platform::open_parent(root);
  if (!parent) return fail("Could not inspect verified runtime directory: " + platform::message_with_code(parent.error()));
  // The check and the walk below both start from the same parent descriptor and name, so replacing
  // a folder higher up the path cannot send them to different places.
  auto info = platform::describe_at(parent->fd.get(), parent->name);
  if (!info) return fail("Could not inspect verified runtime directory: " + platform::message_with_code(info.error()));
  if (!info->is_directory() || info->redirected()) return fail("A verified runtime directory is redirected or invalid");
  // Folder by folder, each one tracked when its turn comes, before its entries are looked at.
  auto walk = platform::TreeWalk::open_at(parent->fd.get(), parent->name,
                                          platform::WalkFlags::by_folder | platform::WalkFlags::turns |
                                              platform::WalkFlags::no_holes);
  if (!walk) return fail("Could not enumerate verified runtime directories: " + platform::message_with_code(walk.error()));
  for (;;) {
    auto more = walk->next();
    if (!more) {
      const Error& e = more.error();
      switch (walk->failure().step) {
        case platform::WalkStep::look:
          return fail("Could not enumerate a verified runtime directory: " + platform::message_with_code(e));
        case platform::WalkStep::open:
          // Only a failed open can mean a redirected folder. Its other errors fall through to the
          // general enumeration message.
          if (platform::unsafe(e)) return fail("A verified runtime directory is redirected or invalid");
          [[fallthrough]];
        default:
          return fail("Could not enumerate verified runtime directories: " + platform::message_with_code(e));
      }
    }
    if (!*more) return {};
    const platform::TreeEntry& entry = walk->entry();
    if (entry.event == platform::WalkEvent::turn) {
      tracked.insert(platform::identity_of(entry.info).file_reference);
      // The set is shared by both roots, so the limit applies to their sum: 60,000 folders in one
      // and 40,001 in the other fail. The image and its folder join later and are counted by
      // check_checkpoint_identity.
      if (tracked.size() > kMaxTrackedReferences) return fail("Verified runtime directory inventory exceeded its limit");
    } else if (entry.info.redirected()) {
      return fail("A verified runtime directory contains a redirected entry");
    }
  }
}

}  // namespace qor::broker
