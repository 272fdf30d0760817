#include "platform/files/change_fence.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <time.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/files/dirs.hpp"
#include "platform/files/tree_walk.hpp"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

bool keeps_fence(std::int64_t type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// One scan: what it guards, the position it looks after, and the work it has done.
class Scan {
 public:
  Scan(const FenceScope& scope, std::int64_t since, const std::unordered_set<std::uint64_t>& tracked,
       std::size_t max_entries)
      : scope_(scope), since_(since), tracked_(tracked), max_entries_(max_entries) {}

  Result<FenceVerdict> run() {
    for (const fs::path& tree : scope_.trees) {
      QOR_TRY(FenceVerdict verdict, scan_tree(tree));
      if (verdict != FenceVerdict::unchanged) return verdict;
    }
    for (const fs::path& file : scope_.files) {
      QOR_TRY(FenceVerdict verdict, check_file(file));
      if (verdict != FenceVerdict::unchanged) return verdict;
    }
    return FenceVerdict::unchanged;
  }

 private:
  // Counts one examined entry; false once the bound is passed.
  bool within_bound() { return ++examined_ <= max_entries_; }

  // A change shown by the entry itself: it lies elsewhere or changed since the position.
  bool changed(const FileInfo& info) const { return info.id.dev != scope_.device || info.ctime_sec >= since_; }
  bool tracked(const FileInfo& info) const { return tracked_.contains(static_cast<std::uint64_t>(info.id.ino)); }

  // Describes an entry; a name that is gone meanwhile is nothing (a change of its folder).
  static Result<std::optional<FileInfo>> describe(int dir, std::string_view name) {
    auto info = describe_at(dir, name);
    if (!info) {
      if (info.error().not_found()) return std::optional<FileInfo>();
      return fail(std::move(info).error());
    }
    return std::optional<FileInfo>(*info);
  }

  // A guarded folder that is no longer there to be entered, or is no longer the one judged.
  static bool gone_or_replaced(const Error& e) {
    return unsafe(e) || e.not_found() || e.code == ENOTDIR || e.code == EAGAIN;
  }

  // A guarded folder: unchanged itself, known, and neither a link nor a mount point.
  bool guarded_folder_holds(const FileInfo& info) const {
    return info.is_directory() && !info.redirected() && !changed(info) && tracked(info);
  }

  Result<FenceVerdict> scan_tree(const fs::path& root) {
    auto parent = open_parent(root);
    if (!parent) {
      if (parent.error().not_found()) return FenceVerdict::changed;
      return fail(std::move(parent).error());
    }
    QOR_TRY(std::optional<FileInfo> info, describe(parent->fd.get(), parent->name));
    if (!within_bound()) return FenceVerdict::over_limit;
    if (!info || !guarded_folder_holds(*info)) return FenceVerdict::changed;
    auto walk = TreeWalk::open_at(parent->fd.get(), parent->name, WalkFlags::no_holes);
    if (!walk) {
      if (gone_or_replaced(walk.error())) return FenceVerdict::changed;
      return fail(std::move(walk).error());
    }
    if (walk->root().id != info->id) return FenceVerdict::changed;

    for (;;) {
      auto more = walk->next();
      if (!more) {
        const WalkStep step = walk->failure().step;
        if (step == WalkStep::look && more.error().not_found()) {
          return within_bound() ? FenceVerdict::changed : FenceVerdict::over_limit;
        }
        if (step == WalkStep::open && gone_or_replaced(more.error())) return FenceVerdict::changed;
        return fail(std::move(more).error());
      }
      if (!*more) return FenceVerdict::unchanged;
      // Every folder that holds is entered by the walk next.
      const FileInfo& entry = walk->entry().info;
      if (!within_bound()) return FenceVerdict::over_limit;
      if (entry.redirected() || changed(entry)) return FenceVerdict::changed;
      if (entry.is_directory() && !tracked(entry)) return FenceVerdict::changed;
    }
  }

  // A guarded file, the folder that holds it, and that folder's entries. A link among those
  // entries is judged by its time like any entry; a mount point there is a change.
  Result<FenceVerdict> check_file(const fs::path& file) {
    auto parent = open_parent(file);
    if (!parent) {
      if (parent.error().not_found()) return FenceVerdict::changed;
      return fail(std::move(parent).error());
    }
    QOR_TRY(FileInfo folder, stat_fd(parent->fd.get()));
    if (!within_bound()) return FenceVerdict::over_limit;
    if (!guarded_folder_holds(folder)) return FenceVerdict::changed;
    QOR_TRY(std::optional<FileInfo> info, describe(parent->fd.get(), parent->name));
    if (!within_bound()) return FenceVerdict::over_limit;
    if (!info || info->is_directory() || info->redirected() || changed(*info) || !tracked(*info)) {
      return FenceVerdict::changed;
    }
    QOR_TRY(std::vector<std::string> names, list_dir(parent->fd.get()));
    for (const std::string& name : names) {
      QOR_TRY(std::optional<FileInfo> entry, describe(parent->fd.get(), name));
      if (!within_bound()) return FenceVerdict::over_limit;
      if (!entry || entry->mount_point || changed(*entry)) return FenceVerdict::changed;
    }
    return FenceVerdict::unchanged;
  }

  const FenceScope& scope_;
  std::int64_t since_;
  const std::unordered_set<std::uint64_t>& tracked_;
  std::size_t max_entries_;
  std::size_t examined_ = 0;
};

}  // namespace

FileIdentity identity_of(const FileInfo& info) {
  return {static_cast<std::uint32_t>(info.id.dev & 0xFFFFFFFFu), static_cast<std::uint64_t>(info.id.ino)};
}

Result<UniqueFd> open_path(const fs::path& path) {
  if (path.empty()) return fail(os_error(ENOENT, "the path is empty"));
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  return fd;
}

Result<std::uint64_t> change_fence_id(const fs::path& folder) {
  struct statfs fsinfo {};
  if (::statfs(folder.c_str(), &fsinfo) != 0) return fail(last_os_error());
  if (!keeps_fence(static_cast<std::int64_t>(fsinfo.f_type))) {
    char type[32];
    std::snprintf(type, sizeof type, "0x%lx", static_cast<unsigned long>(fsinfo.f_type));
    return fail(os_error(0, std::string("the file system (type ") + type + ") keeps no change fence"));
  }
  const auto low = static_cast<std::uint32_t>(fsinfo.f_fsid.__val[0]);
  const auto high = static_cast<std::uint32_t>(fsinfo.f_fsid.__val[1]);
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::int64_t system_clock_seconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

std::int64_t change_fence_now(const FenceClock& clock) { return (clock ? clock() : system_clock_seconds()) - 1; }

Result<FenceVerdict> scan_change_fence(const FenceScope& scope, std::int64_t since,
                                       const std::unordered_set<std::uint64_t>& tracked,
                                       std::size_t max_entries) {
  return Scan(scope, since, tracked, max_entries).run();
}

}  // namespace qor::platform
