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
#include "support/tree_picture.hpp"

namespace qor::test {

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
