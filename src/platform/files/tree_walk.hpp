#pragma once
// A walk over every entry below an open folder that never follows a link or enters a mount
// point, so what a caller checks is what is there.
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/files/file_info.hpp"

namespace qor::platform {

// One entry as the walk meets it: the open folder that holds it, its name there, its
// "/"-separated path below the walked folder, and what the entry itself is.
struct TreeEntry {
  int folder;
  std::string_view name;
  const std::string& rel;
  const FileInfo& info;
};

// An error ends the walk with it.
using TreeVisitor = std::function<Status(const TreeEntry& entry)>;

// Visits every entry below dir depth first, each folder's entries in name order (as bytes). A
// folder that is not redirected is entered right after its own visit, the way a recursive walk
// would; links, mount points and special files are only visited. A failure to list a folder or
// to look at an entry ends the walk with the system's text.
Status walk_tree(int dir, const TreeVisitor& visit);

// Flushes every regular file and folder below dir, and dir itself, so that a batch of new files
// reaches the disk before the one step that commits them. A link, mount point or special file
// below dir is refused as redirected or unsafe.
Status sync_tree(int dir);

}  // namespace qor::platform
