#pragma once
// The one walk over the entries below a folder. It works relative to open folders, never follows
// a link and never enters a mount point, gives each folder's entries in name order (as bytes) and
// looks at each entry once: a folder the listing names as one is opened at once and looked at
// through its descriptor, which is then the one the walk enters. Flags choose the rules in which
// walks differ: the order, what is refused, the post-order visit that removal needs, and how
// much of each entry is looked at.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/files/dir_listing.hpp"
#include "platform/files/file_info.hpp"

namespace qor::platform {

enum class WalkFlags : unsigned {
  none = 0,
  // Every entry of a folder before any folder below it; the folders found are entered the last
  // found first. Without it a folder is entered right after its own visit, as a recursive walk
  // would.
  by_folder = 1u << 0,
  // With by_folder: each folder, the root first, is given once more when its turn comes, before
  // its entries are listed.
  turns = 1u << 1,
  // Each entered folder is given once more after everything below it (a removal's order). The
  // root too when the walk was opened by its name.
  post_order = 1u << 2,
  // An entry whose kind the listing tells and that is not a folder is not looked at: its info
  // holds only its kind until look() is asked.
  lazy = 1u << 3,
  // Looks leave out the search for holes (sparse stays false).
  no_holes = 1u << 4,
  // A link, a mount point or a FIFO, socket or device met ends the walk, refused as redirected or
  // special; without these it is given and, being no folder to enter, never entered.
  refuse_links = 1u << 5,
  refuse_mounts = 1u << 6,
  refuse_special = 1u << 7,
  // An entry gone between the listing and its look is passed over.
  skip_vanished = 1u << 8,
  // A folder of ours that denies us listing or removal is given its owner's full access first.
  open_up = 1u << 9,
};

constexpr WalkFlags operator|(WalkFlags a, WalkFlags b) {
  return static_cast<WalkFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(WalkFlags set, WalkFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

enum class WalkEvent {
  entry,  // an entry of a folder
  turn,   // a folder about to be listed (turns)
  leave,  // a folder whose every entry was given (post_order)
};

// What the walk is on. Valid until the next call.
struct TreeEntry {
  WalkEvent event = WalkEvent::entry;
  int folder = -1;        // the open folder holding the entry; for a turn, the folder itself
  std::string_view name;  // its name there (NUL-terminated; "" for a root opened by descriptor)
  std::string_view rel;   // its "/"-separated path below the root ("" for the root)
  FileInfo info;
  bool looked = true;  // false: only info.kind is known (lazy)
};

// Where a failed walk stopped: what it was doing and the path (below the root) of the entry or
// folder it was doing it to.
enum class WalkStep { list, look, refuse, open };
struct WalkFailure {
  WalkStep step = WalkStep::list;
  std::string rel;
};

class TreeWalk {
 public:
  // Walks below an open folder that the caller trusts (it is opened again, for a listing offset of
  // the walk's own).
  static Result<TreeWalk> open(int dir, WalkFlags flags = WalkFlags::none);
  // Walks below the folder name in parent, opened as open_dir_at opens it (a link or a mount point
  // is refused as redirected). parent must stay open while the walk lives.
  static Result<TreeWalk> open_at(int parent, std::string_view name, WalkFlags flags = WalkFlags::none);

  TreeWalk(TreeWalk&&) noexcept = default;
  TreeWalk& operator=(TreeWalk&&) noexcept = default;
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;
  ~TreeWalk() = default;

  // The root's look through its descriptor (open_at, or open with turns).
  const FileInfo& root() const { return root_; }

  // Moves on: true when the walk is on an entry, false once everything was given. A failure ends
  // the walk; failure() then says where.
  Result<bool> next();
  const TreeEntry& entry() const { return entry_; }
  // Looks at the current entry when only its kind is known (lazy); refusals apply to what it finds.
  Status look();
  const WalkFailure& failure() const { return failure_; }

 private:
  // One folder being listed: its descriptor, its names, the next one to give, and the length of
  // its path's text with the "/" after it in rel_.
  struct Frame {
    UniqueFd fd;
    DirListing names;
    std::size_t next = 0;
    std::size_t prefix = 0;
    bool listed = false;
    FileInfo info;
  };
  // A folder found and waiting for its turn (by_folder). Past the budget of held descriptors it
  // is closed and opened again from its folder, kept open for it in slot parent.
  struct Pending {
    UniqueFd fd;
    std::size_t parent = 0;
    std::string rel;
    FileInfo info;
  };
  struct Slot {
    UniqueFd fd;
    std::size_t users = 0;
  };

  TreeWalk(WalkFlags flags, int parent, std::string_view name);

  Unexpected fail_at(WalkStep step, std::string_view rel, Error error);
  Result<bool> step_depth_first();
  Result<bool> step_by_folder();
  // Gives the i-th name of frame, listed from dir: its look (or its listed kind), the refusals.
  // False when it vanished and is passed over.
  Result<bool> give(int dir, Frame& frame, std::size_t i);
  Result<FileInfo> look_by_name(int dir, const char* name) const;
  Status refuse(const FileInfo& info);
  // The folder the walk just gave, opened to be entered (the descriptor its look came through,
  // or one opened now and checked to be that folder).
  Result<UniqueFd> open_current();
  Status prepare(int fd, const FileInfo& info) const;
  Status after_entry();
  std::size_t take_slot(UniqueFd fd);
  void drop_slot(std::size_t slot);

  WalkFlags flags_ = WalkFlags::none;
  int root_parent_ = -1;
  std::string root_name_;
  FileInfo root_;
  std::vector<Frame> frames_;  // depth first: one per level; by folder: the folder being listed
  std::size_t depth_ = 0;
  std::vector<Pending> pending_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_slots_;
  std::size_t current_slot_ = 0;
  std::size_t held_ = 0;
  bool listing_ = false;  // by folder: frames_[0] is the current folder
  UniqueFd child_;        // the current entry's descriptor when it is a folder opened by its look
  std::string rel_;
  TreeEntry entry_;
  bool given_ = false;  // entry_ was given and its folder, if any, is still to be entered
  bool done_ = false;
  WalkFailure failure_;
};

// Visits every entry below dir depth first, each folder's entries in name order, each entry
// fully looked at (holes included). A folder that is not redirected is entered right after its
// own visit; links, mount points and special files are only visited. A failure to list a folder
// or to look at an entry ends the walk with the system's text; so does the visitor's error.
using TreeVisitor = std::function<Status(const TreeEntry& entry)>;
Status walk_tree(int dir, const TreeVisitor& visit);

// Flushes every regular file and folder below dir, and dir itself, so that a batch of new files
// reaches the disk before the one step that commits them. A link, mount point or special file
// below dir is refused as redirected or unsafe.
Status sync_tree(int dir);

}  // namespace qor::platform
