#pragma once
// Assembling a deployment tree: every payload file a new hard link of its content object or a
// shard, never a copy. Shared by publication and repair, which differ only in their messages.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files/dir_cache.hpp"
#include "store/layout.hpp"
#include "store/objects.hpp"
#include "store/storage.hpp"
#include "store/store_error.hpp"

namespace qor::store {

struct LinkMessages {
  std::string_view link_failed;  // "{lead} {path}: {error}; copying is forbidden"
  std::string_view not_same;     // "{lead} {path}"
};

inline constexpr LinkMessages kPublicationLinkMessages{"hardlink publication failed for",
                                                       "published file is not the content object's hardlink:"};
inline constexpr LinkMessages kRepairLinkMessages{"repair hardlink failed for",
                                                  "repaired file is not the content object's hardlink:"};

// The folders of a tree being assembled, made when missing ("payload path has no parent: {path}"
// for a path without one) one level at a time and kept for the files that follow; a folder
// another thread made meanwhile is simply opened. A descriptor handed out serves until the next
// call. One thread's; several may work on one tree.
class TreeFolders {
 public:
  explicit TreeFolders(const StorageDir& tree, std::size_t kept = platform::kDirCacheCapacity)
      : tree_(tree), folders_(kept) {}

  // The folder that holds record_path's file.
  Result<int> folder_for(std::string_view record_path);

 private:
  const StorageDir& tree_;
  platform::DirCache folders_;  // by relative path
};

// A file linked into the tree: its link source, the look that proved the new link the source's
// file (the file's own look), and the source's look.
struct TreeLink {
  LinkSource source;
  FileInfo file;
  FileInfo source_look;
};

class TreeLinker {
 public:
  TreeLinker(const std::filesystem::path& store_root, const StoreDirs& dirs, const StorageDir& tree,
             LinkMessages messages)
      : store_root_(store_root), dirs_(dirs), tree_(tree), messages_(messages), folders_(tree) {}

  // Links record's file into the tree from the object (or the next shard with room), creating
  // the file's folders.
  Result<TreeLink> link(const FileRecord& record, const std::filesystem::path& object, LinkCountMap& link_counts);
  // The same for an object this operation proved already, known by that look: its link count
  // comes from the look (when the map has none), and only the new link is looked at. An object
  // without room for another link goes on to its shards as link does.
  Result<TreeLink> link_known(const FileRecord& record, const std::filesystem::path& object,
                              const FileInfo& look, LinkCountMap& link_counts);

 private:
  Result<TreeLink> link_from(const FileRecord& record, LinkSource source, const FileInfo& source_look);

  const std::filesystem::path& store_root_;
  const StoreDirs& dirs_;
  const StorageDir& tree_;
  LinkMessages messages_;
  TreeFolders folders_;
  FolderCache object_folders_;  // where the link sources are looked at
};

}  // namespace qor::store
