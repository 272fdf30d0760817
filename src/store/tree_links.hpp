#pragma once
// Assembling a deployment tree: every payload file a new hard link of its content object or a
// shard, never a copy. Shared by publication and repair, which differ only in their messages.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/dir_cache.hpp"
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

class TreeLinker {
 public:
  TreeLinker(const std::filesystem::path& store_root, const StoreDirs& dirs, const StorageDir& tree,
             LinkMessages messages)
      : store_root_(store_root), dirs_(dirs), tree_(tree), messages_(messages) {}

  // Links record's file into the tree from the object (or the next shard with room), creating
  // the file's folders. Returns the link source.
  StoreResult<LinkSource> link(const FileRecord& record, const std::filesystem::path& object,
                               LinkCountMap& link_counts);

 private:
  StoreResult<int> folder_for(const std::string& record_path);

  const std::filesystem::path& store_root_;
  const StoreDirs& dirs_;
  const StorageDir& tree_;
  LinkMessages messages_;
  platform::DirCache folders_;                         // created folders by relative path
  FolderCache object_folders_;                         // where the link sources are looked at
};

}  // namespace qor::store
