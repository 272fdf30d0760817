// The check of the whole object store that runs before a runtime's first publication and before
// garbage collection.
#include <vector>

#include "platform/files/dirs.hpp"
#include "platform/files/file_mode.hpp"
#include "platform/files/files.hpp"
#include "store/layout.hpp"
#include "store/objects.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

enum class ObjectName { stored, temporary, unexpected };

// A stored name is 64 lowercase hexadecimal digits, or those plus "-shard-" and 8 more, 79
// characters in all. A ".tmp" prefix is what the object writer gives its unfinished files.
ObjectName classify(std::string_view name) {
  if (object_name_hash(name)) return ObjectName::stored;
  if (name.size() >= 4 && name.substr(0, 4) == ".tmp") return ObjectName::temporary;
  return ObjectName::unexpected;
}

Result<std::vector<std::string>> list_names(const StorageDir& dir) {
  auto names = platform::list_dir(dir.get());
  if (!names) return fail(io_error_at(names.error(), dir.path));
  return std::move(names).value();
}

// Settles one entry: a temporary is removed, a stored object is hashed and given its class's mode.
// The attribute, type and size rules run before the name is classified, so a temporary that breaks
// one of them stops the scan instead of being removed.
Status scan_entry(const StorageDir& class_dir, bool executable, const std::string& name,
                  ObjectBuffer& buffer, VerificationCache* verified) {
  const fs::path path = class_dir / name;
  auto info = platform::stat_at(class_dir.get(), name);
  if (!info) return fail(io_error_at(info.error(), path));
  QOR_CHECK(check_storage_attributes(*info, path));
  if (info->is_directory()) return fail("content-store object is not a regular file: " + shown(path));
  if (info->size > kMaxStoredObjectBytes) {
    return fail("content-store object exceeds the file-size limit: " + shown(path));
  }
  switch (classify(name)) {
    case ObjectName::temporary: {
      // Unlinking a name does not depend on the file's own mode, so the mark can stay.
      auto removed = platform::remove_file_at(class_dir.get(), name);
      if (!removed) return fail(io_error_at(removed.error(), path));
      return {};
    }
    case ObjectName::unexpected:
      return fail("unexpected file in content-object directory: " + shown(path));
    case ObjectName::stored:
      break;
  }
  auto file = platform::open_regular_at(class_dir.get(), name, platform::Access::read);
  if (!file) return fail(io_error_at(file.error(), path));
  QOR_TRY(FileDigest digest, hash_open_file(file->fd.get(), buffer.for_size(file->info.size), file->info.size));
  // A shard's name goes on after the hash, so only the first 64 characters are compared; classify
  // has already made sure they are there.
  if (digest.hex() != std::string_view(name).substr(0, 64)) {
    return fail("content-store object name/hash mismatch: " + shown(path));
  }
  // The look the open took tells whether the mode is already the class's.
  FileInfo look = file->info;
  const mode_t mode = object_mode(executable);
  // The mask covers the setuid, setgid and sticky bits besides the permissions, so a stray special
  // bit also causes the mode to be set again.
  if ((look.mode & 07777) != mode) {
    auto sealed = platform::set_mode_fd(file->fd.get(), mode);
    if (!sealed) return fail(io_error_at(sealed.error(), path));
    // The earlier look is brought up to date by hand, so that the cache receives the mode just
    // set. Bits above the mask, such as the file type, are kept.
    look.mode = (look.mode & ~mode_t{07777}) | mode;
    look.read_only = true;
  }
  // Reached only once hash and mode are settled, so a failed object or a removed temporary adds no
  // entry. A null cache means the caller wants none.
  if (verified) verified->emplace_hint(verified->end(), path.native(), look);
  return {};
}

}  // namespace

// The first failure ends the scan, but temporaries already removed and modes already set stay that
// way.
Status scan_content_objects(const fs::path& store_root, const ScanOptions& options) {
  VerificationCache* const verified = options.proved;
  QOR_TRY(StorageDir root, open_storage_directory(store_root, "runtime store root"));
  QOR_TRY(StorageDir runtime_store, open_storage_directory_at(root, kRuntimeStoreDir, "runtime-store"));
  QOR_TRY(StorageDir objects, open_storage_directory_at(runtime_store, kObjectsDir, "content object directory"));
  QOR_TRY(std::vector<std::string> classes, list_names(objects));
  std::vector<std::pair<StorageDir, bool>> class_dirs;
  // Every class directory is opened before the first object is touched, so a stray entry beside
  // them fails the scan before anything is hashed or removed. A class that is absent from the
  // listing is simply not scanned.
  for (const auto& name : classes) {
    if (name != kDataClassDir && name != kExecutableClassDir) {
      return fail("unexpected entry in content-object directory: " + shown(objects / name));
    }
    QOR_TRY(StorageDir dir, open_storage_directory_at(objects, name, "content-object class directory"));
    class_dirs.emplace_back(std::move(dir), name == kExecutableClassDir);
  }
  // Shared by all entries: it grows on demand up to kObjectChunk and never shrinks, so a small
  // file after a large one needs no allocation.
  ObjectBuffer buffer;
  for (const auto& [class_dir, executable] : class_dirs) {
    // The names are collected before the first entry is handled, so removing temporaries cannot
    // disturb the listing.
    QOR_TRY(std::vector<std::string> names, list_names(class_dir));
    for (const auto& name : names) QOR_CHECK(scan_entry(class_dir, executable, name, buffer, verified));
  }
  return {};
}

}  // namespace qor::store
