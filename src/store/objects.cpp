#include "store/objects.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/hex.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_mode.hpp"
#include "platform/files/files.hpp"
#include "platform/files/random_name.hpp"
#include "platform/threads/parallel_chunks.hpp"
#include "store/layout.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kTempNameAttempts = 65536;
// Private while it is written; sealed with its class's mode before it gets its name.
constexpr mode_t kObjectCreateMode = 0600;

// A hash or copy failure of the core helpers: the count overflow has the store's own text, the
// rest are read or write failures.
Error stream_error(const Error& e, const char* overflow_text) {
  if (e.is(StreamErrorKind::overflow)) return Error(overflow_text);
  return store_io(e);
}

// One look at the object: the regular-file rule is judged on the descriptor's attributes (the
// open neither follows a link nor blocks on a FIFO or device), so what is hashed is what was
// judged and no name can be swapped between a look and an open. When the open fails, the name's
// own attributes give the rule's verdict first, as a look before the open would have.
Result<FileInfo> verify_object_at(int dir, std::string_view name, std::string_view path, std::string_view label,
                                  const FileRecord& record, ObjectBuffer& buffer) {
  auto file = platform::open_at(dir, name, platform::Access::read);
  if (!file) {
    QOR_CHECK(check_storage_file_at(dir, name, fs::path(path), label, record.size));
    return fail(io_error_at(file.error(), fs::path(path)));
  }
  if (!storage_file_passes(file->info, record.size)) {
    QOR_CHECK(check_storage_file_info(file->info, fs::path(path), label, record.size));
  }
  QOR_TRY(FileDigest digest, hash_open_file(file->fd.get(), buffer.for_size(file->info.size), file->info.size));
  if (digest.hex() != record.sha256) return fail(std::string(label) + " hash mismatch: " + shown(fs::path(path)));
  return file->info;
}

// The object rule, the read-only mark set, and the mark required of the file as it now is. The
// content is hashed once: the second look only reads attributes.
Status verify_and_seal(const fs::path& path, std::string_view label, const FileRecord& record) {
  QOR_CHECK(verify_object_file(path, label, record));
  QOR_CHECK(seal_object(path, record.executable));
  QOR_TRY(FileInfo info, check_storage_file(path, label, record.size));
  return require_read_only(info, path, label);
}

// A temporary object in the class directory, removed unless it was moved into place.
class TempObject {
 public:
  // A temporary in the folder of target (open as dir).
  static Result<TempObject> create(int dir, const fs::path& target) {
    for (unsigned attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      auto suffix = platform::random_alnum(6);
      if (!suffix) return fail(store_io(suffix.error()));
      std::string name = ".tmp" + *suffix;
      auto fd = platform::create_new_at(dir, name, kObjectCreateMode);
      if (fd) return TempObject(dir, std::move(name), std::move(fd).value());
      if (!fd.error().exists()) return fail(io_error_at(fd.error(), target.parent_path() / name));
    }
    return fail("too many temporary files exist");
  }

  TempObject(TempObject&& other) noexcept
      : dir_(other.dir_), name_(std::move(other.name_)), fd_(std::move(other.fd_)), armed_(other.armed_) {
    other.armed_ = false;
  }
  TempObject& operator=(TempObject&&) = delete;
  ~TempObject() {
    if (armed_) (void)platform::remove_file_at(dir_, name_);
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  void keep() { armed_ = false; }
  void discard() {
    if (armed_) (void)platform::remove_file_at(dir_, name_);
    armed_ = false;
  }

 private:
  TempObject(int dir, std::string name, platform::UniqueFd fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}

  int dir_;
  std::string name_;
  platform::UniqueFd fd_;
  bool armed_ = true;
};

// The attributes of a path that may be absent (its own, through the cache's folders): nothing
// when it does not exist.
Result<std::optional<FileInfo>> look_if_present(const fs::path& path, FolderCache& folders) {
  auto dir = folders.parent_of(path);
  if (!dir) {
    if (dir.error().not_found()) return std::optional<FileInfo>();
    return fail(io_error_at(dir.error(), path));
  }
  auto info = platform::stat_at(*dir, leaf_name(path));
  if (!info) {
    if (info.error().not_found()) return std::optional<FileInfo>();
    return fail(io_error_at(info.error(), path));
  }
  return std::optional<FileInfo>(std::move(info).value());
}

// The regular-file rule for a path that may be absent: nothing when it does not exist.
Result<std::optional<FileInfo>> inspect_if_present(const fs::path& path, std::string_view label,
                                                   std::uint64_t size, FolderCache& folders) {
  QOR_TRY(std::optional<FileInfo> info, look_if_present(path, folders));
  if (!info) return info;
  QOR_CHECK(check_storage_attributes(*info, path));
  if (info->is_directory() || info->size != size) {
    return fail(std::string(label) + " has the wrong type or size: " + shown(path));
  }
  return std::optional<FileInfo>(std::move(info).value());
}

Status sync_at(int fd, const fs::path& path) {
  auto synced = platform::sync_fd(fd);
  if (!synced) return fail(io_error_at(synced.error(), path));
  return {};
}

}  // namespace

bool path_order(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  // Paths of one store share long leads: skip them eight bytes at a time.
  while (i + 8 <= n && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 8;
  for (; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

std::string_view object_class_dir(const FileRecord& record) {
  return record.executable ? kExecutableClassDir : kDataClassDir;
}

std::optional<std::string_view> object_name_hash(std::string_view name) {
  constexpr std::string_view shard_infix = "-shard-";
  if (name.size() == 64 && is_lower_hex(name, 64)) return name;
  if (name.size() == 79 && is_lower_hex(name.substr(0, 64), 64) && name.substr(64, 7) == shard_infix &&
      is_lower_hex(name.substr(71), 8)) {
    return name.substr(0, 64);
  }
  return std::nullopt;
}

Status seal_object(const fs::path& path, bool executable) {
  return set_mode(path, object_mode(executable));
}

namespace {

// store root / runtime-store / objects / class / name + suffix, as the "/" operator joins them,
// built as one text: verification makes one per record.
std::string object_path_text(const fs::path& store_root, const FileRecord& record, std::string_view suffix) {
  const std::string_view class_dir = object_class_dir(record);
  std::string text;
  text.reserve(store_root.native().size() + kRuntimeStoreDir.size() + kObjectsDir.size() + class_dir.size() +
               record.sha256.size() + suffix.size() + 4);
  text = store_root.native();
  for (std::string_view part : {kRuntimeStoreDir, kObjectsDir, class_dir, std::string_view(record.sha256)}) {
    if (!text.empty() && text.back() != '/') text += '/';
    text += part;
  }
  text += suffix;
  return text;
}

fs::path object_path_of(const fs::path& store_root, const FileRecord& record, std::string_view suffix) {
  return fs::path(object_path_text(store_root, record, suffix));
}

}  // namespace

fs::path content_object_path(const fs::path& store_root, const FileRecord& record) {
  return object_path_of(store_root, record, {});
}

std::string content_object_path_text(const fs::path& store_root, const FileRecord& record) {
  return object_path_text(store_root, record, {});
}

fs::path shard_object_path(const fs::path& store_root, const FileRecord& record, std::uint32_t shard) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-shard-%08x", static_cast<unsigned>(shard));
  return object_path_of(store_root, record, suffix);
}

Result<FileDigest> hash_open_file(int fd, std::span<std::uint8_t> buffer) {
  const platform::HashingTurn turn;
  auto digest = sha256_fd(fd, buffer);
  if (!digest) return fail(stream_error(digest.error(), "file size overflow"));
  return *digest;
}

Result<FileDigest> hash_open_file(int fd, std::span<std::uint8_t> buffer, std::uint64_t length) {
  const platform::HashingTurn turn;
  auto digest = sha256_fd_of_length(fd, buffer, length);
  if (!digest) return fail(stream_error(digest.error(), "file size overflow"));
  return *digest;
}

Result<FileDigest> hash_open_file(int fd) {
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kObjectChunk);
  return hash_open_file(fd, {buffer.get(), kObjectChunk});
}

std::span<std::uint8_t> ObjectBuffer::for_size(std::uint64_t size) {
  const std::size_t wanted = size >= kObjectChunk ? kObjectChunk : static_cast<std::size_t>(size) + 1;
  if (size_ < wanted) {
    // Grown to at least twice its size, so that files of rising sizes cost few allocations.
    const std::size_t grown = std::max(wanted, std::min(kObjectChunk, 2 * size_));
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    size_ = grown;
  }
  return {bytes_.get(), wanted};
}

Result<FileInfo> verify_object_file(std::string_view path, std::string_view label, const FileRecord& record,
                                    ObjectBuffer& buffer, FolderCache& folders) {
  auto dir = folders.parent_of(path);
  if (!dir) return fail(std::string(label) + " is missing at " + shown(fs::path(path)) + ": " + dir.error().message);
  return verify_object_at(*dir, platform::split_last(path).leaf, path, label, record, buffer);
}

Result<FileInfo> verify_object_file(const fs::path& path, std::string_view label, const FileRecord& record,
                                    ObjectBuffer& buffer, FolderCache& folders) {
  return verify_object_file(std::string_view(path.native()), label, record, buffer, folders);
}

Result<FileInfo> verify_object_file(const fs::path& path, std::string_view label, const FileRecord& record) {
  ObjectBuffer buffer;
  FolderCache folders;
  return verify_object_file(path, label, record, buffer, folders);
}

namespace {

// An object already at target: judged as a content object, and then reused. Nothing when absent.
Result<std::optional<bool>> existing_object_at(const FileAt& target, const FileRecord& record,
                                               ObjectBuffer& buffer) {
  auto existing = platform::stat_at(target.dir, target.name);
  if (!existing) {
    if (existing.error().not_found()) return std::optional<bool>();
    return fail(io_error_at(existing.error(), target.path));
  }
  QOR_TRY(FileInfo info, verify_object_at(target.dir, target.name, target.path.native(), "content object", record, buffer));
  QOR_CHECK(require_read_only(info, target.path, "content object"));
  return std::optional<bool>(true);
}

// Copies the source into a temporary beside target while hashing it, and moves it into place only
// while the name is free; a writer that got there first must have left the same valid object.
Result<bool> write_new_object_at(const FileAt& source, const FileRecord& record, const FileAt& target,
                                 ObjectBuffer& buffer, platform::Durability durability) {
  const bool flush = durability == platform::Durability::flush;
  const int dir = target.dir;
  QOR_TRY(TempObject temp, TempObject::create(dir, target.path));
  auto temp_path = [&] { return target.path.parent_path() / temp.name(); };
  auto input = platform::open_regular_at(source.dir, source.name, platform::Access::read);
  if (!input) return fail(io_error_at(input.error(), source.path));
  auto copied = copy_fd_hashed(input->fd.get(), temp.fd(), buffer.for_size(record.size));
  if (!copied) return fail(stream_error(copied.error(), "source size overflow"));
  if (copied->byte_count != record.size) {
    return fail("verified source size changed for " + shown(source.path) + ": expected " +
                std::to_string(record.size) + ", got " + std::to_string(copied->byte_count));
  }
  if (copied->hex() != record.sha256) return fail("verified source hash changed for " + shown(source.path));
  if (flush) QOR_CHECK(sync_at(temp.fd(), temp_path()));
  // Sealed before it gets its name, so no crash can leave a writable object behind.
  auto sealed = platform::set_mode_fd(temp.fd(), object_mode(record.executable));
  if (!sealed) return fail(io_error_at(sealed.error(), temp_path()));

  auto renamed = platform::rename_noreplace_at(dir, temp.name(), dir, target.name);
  if (renamed) {
    temp.keep();
    if (flush) {
      QOR_CHECK(sync_at(temp.fd(), target.path));
      QOR_CHECK(sync_at(dir, target.path.parent_path()));
    }
    return false;
  }
  temp.discard();
  auto winner = platform::stat_at(dir, target.name);
  if (!winner) return fail(io_error_at(renamed.error(), target.path));
  // Another writer finished first: its file must be the same valid object.
  QOR_TRY(FileInfo info,
          verify_object_at(dir, target.name, target.path.native(), "concurrent content object", record, buffer));
  QOR_CHECK(require_read_only(info, target.path, "concurrent content object"));
  return true;
}

}  // namespace

Result<bool> write_content_object(const fs::path& source, const FileRecord& record, const fs::path& target,
                                  platform::Durability durability) {
  ObjectBuffer buffer;
  if (!target.has_parent_path()) return fail("content object path has no parent");
  const fs::path dir_path = target.parent_path();
  auto dir = platform::open_dir_nofollow(dir_path);
  if (!dir) return fail(io_error_at(dir.error(), dir_path));
  const FileAt object{dir->get(), leaf_name(target), target};
  QOR_TRY(std::optional<bool> reused, existing_object_at(object, record, buffer));
  if (reused) return *reused;
  // The source is opened only when the object has to be written.
  auto source_parent = platform::open_parent(source);
  if (!source_parent) return fail(io_error_at(source_parent.error(), source));
  return write_new_object_at({source_parent->fd.get(), source_parent->name, source}, record, object, buffer,
                             durability);
}

Result<bool> write_content_object_at(const FileAt& source, const FileRecord& record, const FileAt& target,
                                     ObjectBuffer& buffer, platform::Durability durability) {
  QOR_TRY(std::optional<bool> reused, existing_object_at(target, record, buffer));
  if (reused) return *reused;
  return write_new_object_at(source, record, target, buffer, durability);
}

Result<LinkSource> acquire_link_source(const fs::path& store_root, const FileRecord& record,
                                       const fs::path& object_path, LinkCountMap& link_counts,
                                       FolderCache& folders) {
  QOR_TRY(std::optional<FileInfo> object, look_if_present(object_path, folders));
  if (!object) {
    return fail("content object disappeared before hardlink publication for " + record.path +
                "; copying is forbidden");
  }
  for (std::uint32_t n = 0; n <= kShardCount; ++n) {
    // Candidate 0 is the object itself, candidate n the shard n - 1.
    const bool is_object = n == 0;
    fs::path candidate = is_object ? object_path : shard_object_path(store_root, record, n - 1);
    bool created = false;
    if (!is_object) {
      QOR_TRY(bool exists, path_exists(candidate));
      if (exists) {
        QOR_CHECK(verify_and_seal(candidate, "content-object shard", record));
      } else {
        QOR_TRY(bool reused, write_content_object(object_path, record, candidate));
        created = !reused;
      }
    }
    auto known = link_counts.find(candidate);
    if (known == link_counts.end()) {
      // The object's look above already holds its count.
      std::uint64_t count = object->link_count;
      if (!is_object) {
        auto info = platform::stat_path(candidate);
        if (!info) return fail(io_error_at(info.error(), candidate));
        count = info->link_count;
      }
      known = link_counts.emplace(candidate.native(), count).first;
    }
    if (known->second < kLinkBudget) {
      ++known->second;
      return LinkSource{std::move(candidate), created};
    }
  }
  return fail("content object exhausted all " + std::to_string(kShardCount) + " hardlink shards for " +
              record.path);
}

Result<LinkSource> acquire_link_source(const fs::path& store_root, const FileRecord& record,
                                       const fs::path& object_path, LinkCountMap& link_counts) {
  FolderCache folders;
  return acquire_link_source(store_root, record, object_path, link_counts, folders);
}

Result<std::vector<LinkedEntry>> resolve_restore_sources(const fs::path& store_root,
                                                         const std::vector<FileRecord>& records) {
  std::vector<LinkedEntry> entries;
  entries.reserve(records.size());
  for (const auto& record : records) {
    fs::path object = content_object_path(store_root, record);
    QOR_TRY(bool object_exists, path_exists(object));
    if (object_exists) {
      QOR_CHECK(verify_and_seal(object, "content object", record));
      entries.push_back({record, std::move(object)});
      continue;
    }
    fs::path shard = shard_object_path(store_root, record, 0);
    QOR_TRY(bool shard_exists, path_exists(shard));
    if (!shard_exists) return fail("content object is missing for " + record.path);
    QOR_CHECK(verify_and_seal(shard, "content-object shard", record));
    entries.push_back({record, std::move(shard)});
  }
  return entries;
}

Result<LinkedObject> find_linked_object(const fs::path& store_root, const StorageDir& deployment,
                                        const FileRecord& record, const LinkSearchOptions& options) {
  std::optional<FolderCache> own_folders;
  FolderCache& folders = options.folders ? *options.folders : own_folders.emplace();
  const FileInfo* const deployed_seen = options.deployed_seen;
  // The deployed file is looked at only once a candidate has passed its checks.
  std::optional<platform::FileId> deployed_id;
  if (deployed_seen) deployed_id = deployed_seen->id;
  auto deployed = [&]() -> Result<platform::FileId> {
    if (deployed_id) return *deployed_id;
    auto folder = folders.below(deployment, record.path);
    if (!folder) return fail(folder.error());
    auto info = platform::stat_at(*folder, last_component(record.path));
    if (!info) return fail(io_error_at(info.error(), deployment / record.path));
    deployed_id = info->id;
    return info->id;
  };

  // The object, then shards 0, 1, ... up to the first one that does not exist.
  for (std::uint32_t n = 0; n <= kShardCount; ++n) {
    const bool is_object = n == 0;
    fs::path candidate = is_object ? content_object_path(store_root, record) : shard_object_path(store_root, record, n - 1);
    std::string_view label = is_object ? "content object" : "content-object shard";
    QOR_TRY(std::optional<FileInfo> info, inspect_if_present(candidate, label, record.size, folders));
    if (!info) {
      if (is_object) continue;
      break;
    }
    QOR_CHECK(require_read_only(*info, candidate, label));
    QOR_TRY(platform::FileId deployed_file, deployed());
    if (info->id == deployed_file) return LinkedObject{std::move(candidate), *info};
  }
  return fail("runtime file is not hardlinked to a verified content object: " + record.path);
}

}  // namespace qor::store
