/*
 * Walks a folder tree without recursion, one event for each call of next(). That call first
 * settles the entry given before, opening a folder for descent or queueing it, then runs one of
 * two engines: a stack of frames for depth-first order, or pending folders listed one at a time.
 * Entries of both come from give, which fills the shared entry_ and rel_, so an entry must be used
 * before the next call. A failure is kept in failure_ and ends the walk. walk_tree and sync_tree
 * are loops over it.
 */
#include "platform/files/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::platform {
namespace {

// Folders waiting for their turn held open at most (by folder); past that a folder is opened
// again from its parent when its turn comes, so that a wide tree (site-packages holds hundreds of
// folders side by side) fits the open-file limit.
constexpr std::size_t kHeldFolders = 64;

// DT_UNKNOWN would come out as special, so give asks for a look by name instead of calling this
// for it.
FileKind listed_kind(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileKind::regular;
    case DT_DIR:
      return FileKind::directory;
    case DT_LNK:
      return FileKind::symlink;
    default:
      return FileKind::special;
  }
}

Error changed_meanwhile(std::string_view name) {
  return os_error(EAGAIN, "the entry changed while it was inspected: " + std::string(name));
}

// The last component of a "/"-separated path.
std::size_t leaf_at(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

}  // namespace

TreeWalk::TreeWalk(WalkFlags flags, int parent, std::string_view name)
    : flags_(flags), root_parent_(parent), root_name_(name) {}

Result<TreeWalk> TreeWalk::open(int dir, WalkFlags flags) {
  TreeWalk walk(flags, -1, "");
  QOR_TRY(UniqueFd fd, reopen_dir(dir));
  // A root opened this way has no parent and gets no leave event; only its turn reports its info,
  // so it is read only then.
  if (has(flags, WalkFlags::turns)) {
    QOR_TRY(walk.root_, stat_fd(fd.get()));
  }
  if (has(flags, WalkFlags::by_folder)) {
    walk.pending_.push_back({std::move(fd), 0, std::string(), walk.root_});
    walk.held_ = 1;
  } else {
    walk.frames_.emplace_back();
    walk.frames_[0].fd = std::move(fd);
    walk.depth_ = 1;
  }
  return walk;
}

Result<TreeWalk> TreeWalk::open_at(int parent, std::string_view name, WalkFlags flags) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  TreeWalk walk(flags, parent, name);
  const char* root = walk.root_name_.c_str();
  auto fd = open_listed_dir(parent, root, walk.root_);
  // The chmod result is ignored because the second open shows whether it helped. It sets exactly
  // 0700, while prepare adds the owner bits to the mode it is given.
  if (!fd && fd.error().code == EACCES && has(flags, WalkFlags::open_up)) {
    (void)::fchmodat(parent, root, S_IRWXU, AT_SYMLINK_NOFOLLOW);
    fd = open_listed_dir(parent, root, walk.root_);
  }
  if (!fd) return fail(std::move(fd).error());
  QOR_CHECK(walk.prepare(fd->get(), walk.root_));
  if (has(flags, WalkFlags::by_folder)) {
    walk.pending_.push_back({std::move(fd).value(), 0, std::string(), walk.root_});
    walk.held_ = 1;
  } else {
    walk.frames_.emplace_back();
    walk.frames_[0].fd = std::move(fd).value();
    walk.frames_[0].info = walk.root_;
    walk.depth_ = 1;
  }
  return walk;
}

// Later calls of next() return false instead of going on from a half-settled state.
Unexpected TreeWalk::fail_at(WalkStep step, std::string_view rel, Error error) {
  failure_ = {step, std::string(rel)};
  done_ = true;
  child_.reset();
  return fail(std::move(error));
}

Result<bool> TreeWalk::next() {
  if (done_) return false;
  // Descent waits until here so that the caller can use the entry first, and so that its folder is
  // still the current one when a subfolder is queued.
  if (given_) QOR_CHECK(after_entry());
  return has(flags_, WalkFlags::by_folder) ? step_by_folder() : step_depth_first();
}

Result<bool> TreeWalk::step_depth_first() {
  while (depth_ > 0) {
    Frame& frame = frames_[depth_ - 1];
    if (!frame.listed) {
      if (auto read = frame.names.read(frame.fd.get()); !read) {
        // prefix counts the trailing slash: for "a/b/" it is 4, and the first 3 characters name
        // the folder that failed. The root has prefix 0 and an empty path.
        return fail_at(WalkStep::list, std::string_view(rel_).substr(0, frame.prefix ? frame.prefix - 1 : 0),
                       std::move(read).error());
      }
      frame.listed = true;
      frame.next = 0;
    }
    if (frame.next < frame.names.size()) {
      // next moves on before the entry is settled, so while a subfolder is walked its own name
      // sits at next - 1; the leave event relies on that.
      QOR_TRY(bool given, give(frame.fd.get(), frame, frame.next++));
      if (given) return true;
      continue;
    }
    // Closed before the leave event, which names the folder relative to its parent's descriptor.
    // The root gets that event only when open_at supplied a parent.
    frame.fd.reset();
    const std::size_t left = --depth_;
    if (has(flags_, WalkFlags::post_order) && (left > 0 || root_parent_ >= 0)) {
      rel_.resize(frame.prefix ? frame.prefix - 1 : 0);
      entry_.event = WalkEvent::leave;
      if (left > 0) {
        const Frame& parent = frames_[left - 1];
        entry_.folder = parent.fd.get();
        entry_.name = parent.names.name(parent.next - 1);
      } else {
        entry_.folder = root_parent_;
        entry_.name = root_name_;
      }
      entry_.rel = rel_;
      // The look taken on the way in, not a fresh one.
      entry_.info = frame.info;
      entry_.looked = true;
      return true;
    }
  }
  done_ = true;
  return false;
}

Result<bool> TreeWalk::step_by_folder() {
  for (;;) {
    if (listing_) {
      Frame& frame = frames_[0];
      const int dir = slots_[current_slot_].fd.get();
      if (!frame.listed) {
        if (auto read = frame.names.read(dir); !read) {
          return fail_at(WalkStep::list, std::string_view(rel_).substr(0, frame.prefix ? frame.prefix - 1 : 0),
                         std::move(read).error());
        }
        frame.listed = true;
        frame.next = 0;
      }
      if (frame.next < frame.names.size()) {
        QOR_TRY(bool given, give(dir, frame, frame.next++));
        if (given) return true;
        continue;
      }
      listing_ = false;
      drop_slot(current_slot_);
    }
    if (pending_.empty()) {
      done_ = true;
      return false;
    }
    // The newest folder goes first: after a root listing a and b, b and all below it are listed
    // before a.
    Pending folder = std::move(pending_.back());
    pending_.pop_back();
    const std::size_t leaf = leaf_at(folder.rel);
    UniqueFd fd;
    if (folder.fd) {
      fd = std::move(folder.fd);
      --held_;
    } else {
      FileInfo look;
      // This folder was not held open, so it is opened by name from its parent's slot, which was
      // kept for this. The id comparison below catches another folder put under the same name
      // meanwhile.
      auto opened = open_listed_dir(slots_[folder.parent].fd.get(), folder.rel.c_str() + leaf, look);
      drop_slot(folder.parent);
      if (!opened) return fail_at(WalkStep::open, folder.rel, std::move(opened).error());
      if (look.id != folder.info.id) return fail_at(WalkStep::open, folder.rel, changed_meanwhile(folder.rel));
      fd = std::move(opened).value();
      folder.info = look;
    }
    current_slot_ = take_slot(std::move(fd));
    if (frames_.empty()) frames_.emplace_back();
    rel_ = std::move(folder.rel);
    const std::size_t rel_size = rel_.size();
    if (!rel_.empty()) rel_.push_back('/');
    // For the folder "lib", rel_ becomes "lib/" and prefix 4, while rel_size stays 3 so that the
    // turn event shows the path without the slash.
    frames_[0].prefix = rel_.size();
    frames_[0].listed = false;
    frames_[0].info = folder.info;
    listing_ = true;
    if (has(flags_, WalkFlags::turns)) {
      entry_.event = WalkEvent::turn;
      // For a turn this is the folder itself; for an entry it is the folder that lists it.
      entry_.folder = slots_[current_slot_].fd.get();
      entry_.rel = std::string_view(rel_).substr(0, rel_size);
      entry_.name = entry_.rel.substr(leaf);
      entry_.info = folder.info;
      entry_.looked = true;
      return true;
    }
  }
}

// Returns false only for an entry that vanished after the listing under skip_vanished; the engines
// then go on to the next name.
Result<bool> TreeWalk::give(int dir, Frame& frame, std::size_t i) {
  const std::string_view name = frame.names.name(i);
  const unsigned char type = frame.names.type(i);
  // Cuts off whatever the last entry or a finished subfolder left: with prefix 4, "lib/x/y"
  // becomes "lib/" before the name is added.
  rel_.resize(frame.prefix);
  rel_.append(name);
  entry_.event = WalkEvent::entry;
  entry_.folder = dir;
  entry_.name = name;
  entry_.rel = rel_;
  entry_.looked = true;
  child_.reset();
  if (type == DT_DIR) {
    // The folder's look through the descriptor it will be entered by: one look, and no name to
    // swap between the look and the entering. Anything in the way is left to the look by name.
    auto fd = open_listed_dir(dir, name.data(), entry_.info);
    if (fd) child_ = std::move(fd).value();
  }
  if (!child_) {
    // A folder gets here only when opening it failed, and an unknown type says nothing, so both
    // need a real look even in a lazy walk.
    if (has(flags_, WalkFlags::lazy) && type != DT_UNKNOWN && type != DT_DIR) {
      entry_.info = FileInfo{};
      entry_.info.kind = listed_kind(type);
      entry_.looked = false;
    } else {
      auto info = look_by_name(dir, name.data());
      if (!info) {
        if (has(flags_, WalkFlags::skip_vanished) && info.error().not_found()) return false;
        return fail_at(WalkStep::look, rel_, std::move(info).error());
      }
      entry_.info = *info;
    }
  }
  // For a lazy entry only the listed kind is known here; look() repeats this check once the full
  // info is read.
  if (auto refused = refuse(entry_.info); !refused) return fail_at(WalkStep::refuse, rel_, std::move(refused).error());
  given_ = true;
  return true;
}

Result<FileInfo> TreeWalk::look_by_name(int dir, const char* name) const {
  return has(flags_, WalkFlags::no_holes) ? describe_listed(dir, name) : stat_listed(dir, name);
}

Status TreeWalk::refuse(const FileInfo& info) {
  if ((has(flags_, WalkFlags::refuse_links) && info.kind == FileKind::symlink) ||
      (has(flags_, WalkFlags::refuse_mounts) && info.mount_point)) {
    return fail(refusal(Hazard::redirected));
  }
  if (has(flags_, WalkFlags::refuse_special) && info.kind == FileKind::special) return fail(refusal(Hazard::special));
  return {};
}

Status TreeWalk::look() {
  if (entry_.looked) return {};
  auto info = look_by_name(entry_.folder, entry_.name.data());
  if (!info) return fail_at(WalkStep::look, rel_, std::move(info).error());
  entry_.info = *info;
  entry_.looked = true;
  if (auto refused = refuse(entry_.info); !refused) return fail_at(WalkStep::refuse, rel_, std::move(refused).error());
  return {};
}

// The first call hands over the descriptor that give opened. If the caller took it, the descent
// comes here again, opens the folder by name and requires the same id.
Result<UniqueFd> TreeWalk::open_current() {
  if (child_) return std::move(child_);
  const char* name = entry_.name.data();
  FileInfo look;
  auto fd = open_listed_dir(entry_.folder, name, look);
  if (!fd && fd.error().code == EACCES && has(flags_, WalkFlags::open_up)) {
    (void)::fchmodat(entry_.folder, name, S_IRWXU, AT_SYMLINK_NOFOLLOW);
    fd = open_listed_dir(entry_.folder, name, look);
  }
  if (!fd) return fail(std::move(fd).error());
  if (look.id != entry_.info.id) return fail(changed_meanwhile(entry_.name));
  entry_.info = look;
  return std::move(fd).value();
}

Status TreeWalk::prepare(int fd, const FileInfo& info) const {
  if (!has(flags_, WalkFlags::open_up)) return {};
  // Missing owner bits are added and the others kept: 0550 becomes 0750. info is not updated and
  // still shows the mode from before.
  if ((info.mode & S_IRWXU) != S_IRWXU && info.uid == ::geteuid()) {
    if (::fchmod(fd, (info.mode & 07777) | S_IRWXU) != 0) return fail(last_os_error());
  }
  return {};
}

Status TreeWalk::after_entry() {
  given_ = false;
  // A folder whose info says redirected is reported but not entered, even without the refuse
  // flags.
  if (entry_.event != WalkEvent::entry || !entry_.looked || !entry_.info.is_directory() || entry_.info.redirected()) {
    child_.reset();
    return {};
  }
  auto fd = open_current();
  if (!fd) return fail_at(WalkStep::open, rel_, std::move(fd).error());
  // Must come before the descriptor may be dropped below, since a folder not held open is opened
  // by name again later and needs the owner bits by then.
  if (auto ready = prepare(fd->get(), entry_.info); !ready) return fail_at(WalkStep::open, rel_, std::move(ready).error());
  if (has(flags_, WalkFlags::by_folder)) {
    Pending folder{UniqueFd(), 0, rel_, entry_.info};
    if (held_ < kHeldFolders) {
      folder.fd = std::move(fd).value();
      ++held_;
    } else {
      folder.parent = current_slot_;
      // One more user keeps the listed folder open until this subfolder's turn. If a root has 70
      // subfolders, the first 64 are held and the other 6 bring its slot to 7 users, counting the
      // listing itself.
      ++slots_[current_slot_].users;
    }
    pending_.push_back(std::move(folder));
    return {};
  }
  // Frames above depth_ are kept for reuse. Adding one may move the others, so no Frame reference
  // may be held across this call.
  if (frames_.size() <= depth_) frames_.emplace_back();
  Frame& child = frames_[depth_++];
  child.fd = std::move(fd).value();
  child.listed = false;
  rel_.push_back('/');
  child.prefix = rel_.size();
  child.info = entry_.info;
  return {};
}

std::size_t TreeWalk::take_slot(UniqueFd fd) {
  std::size_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = slots_.size();
    slots_.emplace_back();
  }
  slots_[slot].fd = std::move(fd);
  slots_[slot].users = 1;
  return slot;
}

// The descriptor closes with the last user, either the end of the listing or the opening of the
// last subfolder that depended on it.
void TreeWalk::drop_slot(std::size_t slot) {
  if (--slots_[slot].users > 0) return;
  slots_[slot].fd.reset();
  free_slots_.push_back(slot);
}

// A folder is entered only after visit has returned for it; an error from visit ends the walk and
// is passed on.
Status walk_tree(int dir, const TreeVisitor& visit) {
  QOR_TRY(TreeWalk walk, TreeWalk::open(dir));
  for (;;) {
    QOR_TRY(bool more, walk.next());
    if (!more) return {};
    QOR_CHECK(visit(walk.entry()));
  }
}

namespace {

// A folder or a regular file of the walk, opened again for its flush.
Result<UniqueFd> reopen_entry(const TreeEntry& entry) {
  // Opened separately from the walk's child_, which stays in place for the descent.
  if (entry.info.is_directory()) return open_dir_at(entry.folder, entry.name);
  QOR_TRY(OpenFile file, open_regular_at(entry.folder, entry.name));
  return std::move(file.fd);
}

}  // namespace

Status sync_tree(int dir) {
  // With these refusals a link, mount point or special file ends the sync with an error, so
  // reopen_entry gets only folders and regular files.
  QOR_TRY(TreeWalk walk, TreeWalk::open(dir, WalkFlags::refuse_links | WalkFlags::refuse_mounts |
                                                 WalkFlags::refuse_special));
  for (;;) {
    QOR_TRY(bool more, walk.next());
    if (!more) break;
    QOR_TRY(UniqueFd fd, reopen_entry(walk.entry()));
    QOR_CHECK(sync_fd(fd.get()));
  }
  // The walk reports what lies below dir but not dir itself, so it is flushed here.
  return sync_fd(dir);
}

}  // namespace qor::platform
