/*
 * Creates, opens and names the directories under a store root. prepare_store_dirs and
 * open_store_dirs share walk_layout and differ in how they get the root and in the step they pass:
 * one makes what is missing, the other only opens. Below the root, each level is reached through
 * its open parent, not by its full path. For a single runtime, the manifest yields a path as pure
 * text, and open_identity_directory walks the same names on disk.
 */
#include "store/layout.hpp"

#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kStoreDirMode = 0755;

Result<StorageDir> ensure_root(const fs::path& root) {
  // The root's ancestors are looked up and created as any path is, links included.
  auto parent = platform::open_parent_creating(root);
  if (!parent) return fail(io_error_at(parent.error(), root));
  // Trailing slashes must go before parent_path: "/srv/store//" is cut to "/srv/store", whose
  // parent is "/srv", while the uncut text would give "/srv/store" as its own parent. The size
  // test keeps a root of "/" from becoming empty.
  std::string text = root.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  StorageDir holder{std::move(parent->fd), fs::path(text).parent_path()};
  auto made = ensure_store_directory_at(holder, parent->name, "runtime store root");
  // Restores the caller's own spelling, which joining parent and name would have lost; the paths
  // of all directories below are built on this one.
  if (made) made->path = root;
  return made;
}

// Step takes an open parent, a name and a label. Parents must be filled before their children:
// runtime_store before objects, and objects before data and executable. A failing step ends the
// walk, and directories a creating step has already made stay on disk.
template <class Step>
Result<StoreDirs> walk_layout(StorageDir root, Step step) {
  StoreDirs dirs;
  dirs.root = std::move(root);
  QOR_TRY(dirs.runtime_store, step(dirs.root, kRuntimeStoreDir, "runtime-store"));
  QOR_TRY(dirs.staging, step(dirs.root, kStagingDir, "runtime-staging"));
  QOR_TRY(dirs.runtimes, step(dirs.root, kRuntimesDir, "runtimes"));
  QOR_TRY(dirs.objects, step(dirs.runtime_store, kObjectsDir, "content object directory"));
  QOR_TRY(dirs.data, step(dirs.objects, kDataClassDir, "data object directory"));
  QOR_TRY(dirs.executable, step(dirs.objects, kExecutableClassDir, "executable object directory"));
  return dirs;
}

}  // namespace

Result<StorageDir> ensure_store_directory_at(const StorageDir& parent, std::string_view name,
                                             std::string_view label) {
  auto made = platform::make_dir_at(parent.get(), name, kStoreDirMode);
  if (made) return StorageDir{std::move(made).value(), parent / name};
  // Whatever stands in the way (a link, a file) is reported by the rule; where nothing stands in
  // the way, the creation itself failed and its error is returned.
  if (platform::stat_at(parent.get(), name)) {
    auto checked = open_storage_directory_at(parent, name, label);
    if (!checked) return checked;
  }
  return fail(io_error_at(made.error(), parent / name));
}

Result<StoreDirs> prepare_store_dirs(const fs::path& store_root) {
  QOR_TRY(StorageDir root, ensure_root(store_root));
  return walk_layout(std::move(root), ensure_store_directory_at);
}

Result<StorageDir> prepare_staging_dir(const fs::path& store_root) {
  QOR_TRY(StorageDir root, ensure_root(store_root));
  return ensure_store_directory_at(root, kStagingDir, "runtime-staging");
}

Result<StoreDirs> open_store_dirs(const fs::path& store_root) {
  QOR_TRY(StorageDir root, open_storage_directory(store_root, "runtime store root"));
  return walk_layout(std::move(root), open_storage_directory_at);
}

std::string identity_segment(const formats::Target& target) {
  Sha256 hasher;
  const char zero = '\0';
  // The zero byte keeps the borders between parts in the hash: cpu "a" with accelerator "bc" feeds
  // different bytes than "ab" with "c".
  for (const std::string* part : {&target.os, &target.cpu, &target.accelerator}) {
    hasher.update(*part);
    hasher.update(std::string_view(&zero, 1));
  }
  // Families are hashed in the order given, so the same families listed in another order yield
  // another segment.
  for (const auto& family : target.device_families) {
    hasher.update(family);
    hasher.update(std::string_view(&zero, 1));
  }
  // Accelerator and device families show only through the digest, of which 16 of 64 digits, or 64
  // bits, are kept.
  return target.os + "-" + target.cpu + "-" + digest_to_hex(hasher.finish()).substr(0, 16);
}

Result<fs::path> deployment_identity_path(const fs::path& store_root, const formats::RuntimeManifest& manifest) {
  const std::string segment = identity_segment(manifest.target);
  // The segment is checked as well, because it carries os and cpu unchanged: an os of "a/b" would
  // otherwise add a level to the path.
  for (const std::string* name : {&manifest.runtime_id, &manifest.runtime_version, &segment}) {
    if (!platform::is_plain_name(*name)) return fail("runtime has an invalid identity: " + *name);
  }
  return store_root / kRuntimesDir / manifest.runtime_id / manifest.runtime_version / segment;
}

// Compares text only, without resolving links or "..": "/a/./b/" equals "/a/b", but "/a/x/../b"
// does not.
bool same_path_components(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      if (part.empty() || part == ".") continue;
      out.push_back(part.native());
    }
    return out;
  };
  return parts(a) == parts(b);
}

Result<StorageDir> open_identity_directory(const fs::path& store_root, const formats::RuntimeManifest& manifest) {
  // Only the verdict on the names is used and the path is dropped. It has to come before the walk,
  // so that an ID such as ".." is refused before it is looked up on disk.
  QOR_CHECK(deployment_identity_path(store_root, manifest));
  QOR_TRY(StorageDir root, open_storage_directory(store_root, "runtime store root"));
  QOR_TRY(StorageDir runtimes, open_storage_directory_at(root, kRuntimesDir, "runtimes"));
  QOR_TRY(StorageDir id, open_storage_directory_at(runtimes, manifest.runtime_id, "runtime ID directory"));
  QOR_TRY(StorageDir version, open_storage_directory_at(id, manifest.runtime_version, "runtime version directory"));
  return open_storage_directory_at(version, identity_segment(manifest.target), "runtime deployment");
}

}  // namespace qor::store
