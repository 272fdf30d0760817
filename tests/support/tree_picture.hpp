#pragma once
// Pictures of a folder tree as it is on disk, for tests that require a tree to come out of an
// interrupted operation exactly as it went in (or exactly as the finished operation leaves it).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "core/sha256.hpp"

namespace qor::test {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Names in a folder (empty when it does not exist).
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       ++it) {
    names.insert(it->path().filename().native());
  }
  return names;
}

// Every entry below a folder as it is: kind, mode, size, content digest and inode.
struct EntryPicture {
  char kind;  // 'd', 'f' or 'l'
  unsigned mode;
  std::uint64_t size;
  std::string sha256;
  ino_t inode;
  bool operator==(const EntryPicture&) const = default;
};
using TreePicture = std::map<std::string, EntryPicture>;

// Empty when the folder does not exist.
inline TreePicture picture_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  TreePicture picture;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root))) return picture;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    EntryPicture entry{S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f', st.st_mode & 07777u, 0, "",
                       st.st_ino};
    if (entry.kind == 'f') {
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.sha256 = digest_to_hex(sha256_bytes(read_all(path)));
    }
    if (entry.kind == 'd') entry.inode = 0;  // a folder's identity is not part of the picture
    picture.emplace(fs::relative(path, root).native(), entry);
  }
  return picture;
}

}  // namespace qor::test
