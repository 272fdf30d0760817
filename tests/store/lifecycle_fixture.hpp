#pragma once
// Helpers for the tests of publication, repair, uninstall and collection: payload sources,
// publishing through the store, and pictures of a deployment as it is on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/publication.hpp"
#include "store_fixture.hpp"

namespace qor::test {

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Names in a folder (empty when it does not exist).
inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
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

inline TreePicture picture_of(const fs::path& root) {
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
      entry.sha256 = sha256_hex(read_all(path));
    }
    if (entry.kind == 'd') entry.inode = 0;  // a folder's identity is not part of the picture
    picture.emplace(fs::relative(path, root).native(), entry);
  }
  return picture;
}

// The object or one of its shards that a deployed file is a hard link of; empty when none.
inline fs::path linked_object(const StoreBuilder& store, const PayloadFile& file, const fs::path& deployed) {
  const fs::path object = store.object_path(file.content, file.executable);
  const ino_t inode = inode_of(deployed);
  if (inode != 0 && inode_of(object) == inode) return object;
  for (unsigned shard = 0;; ++shard) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "-shard-%08x", shard);
    fs::path candidate = object.native() + suffix;
    if (!fs::exists(fs::symlink_status(candidate))) return {};
    if (inode_of(candidate) == inode) return candidate;
  }
}

// The deployment exactly as publication makes it: the payload files with the signed sizes and
// digests, 0555 for executables and 0444 otherwise, each sharing its object's inode, the three
// receipts read-only with the signed bytes, and nothing else.
inline void expect_published(const StoreBuilder& store, const FixtureRuntime& runtime, const fs::path& deployment) {
  TreePicture picture = picture_of(deployment);
  std::set<std::string> files;
  for (const auto& [path, entry] : picture) {
    if (entry.kind != 'd') files.insert(path);
  }
  std::set<std::string> expected = {"qorruntime/manifest.json", "qorruntime/manifest.sig", "qorruntime/publisher.pub"};
  for (const auto& file : runtime.files) expected.insert(file.path);
  EXPECT_EQ(files, expected);
  for (const auto& file : runtime.files) {
    const EntryPicture& entry = picture[file.path];
    EXPECT_EQ(entry.kind, 'f') << file.path;
    EXPECT_EQ(entry.mode, file.executable ? 0555u : 0444u) << file.path;
    EXPECT_EQ(entry.size, file.content.size()) << file.path;
    EXPECT_EQ(entry.sha256, sha256_hex(file.content)) << file.path;
    EXPECT_FALSE(linked_object(store, file, deployment / file.path).empty()) << file.path << " is not an object's link";
  }
  const auto& s = runtime.signed_manifest;
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"manifest.json", s.manifest_bytes},
                                    {"manifest.sig", s.signature_file},
                                    {"publisher.pub", s.key_file}}) {
    const std::string path = "qorruntime/" + name;
    EXPECT_EQ(picture[path].mode, 0444u) << path;
    EXPECT_EQ(read_all(deployment / path), bytes) << path;
  }
}

}  // namespace qor::test
