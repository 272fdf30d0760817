#pragma once
// Content objects: one read-only file per content, named by its SHA-256 in the class directory of
// its record ("data" or "executable"), with numbered shard copies that carry further hard links
// once a file has used up its link budget. Objects are written once and never change.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "formats/runtime/runtime_manifest.hpp"
#include "platform/files/publish.hpp"
#include "store/storage.hpp"
#include "store/store_error.hpp"

namespace qor::store {

using formats::FileRecord;

// A link source takes a new link only while its link count (its own name included) is below this.
inline constexpr std::uint64_t kLinkBudget = 1000;
// Shards 0 to 65535 follow the object.
inline constexpr std::uint32_t kShardCount = 65536;
// Objects are read and copied in chunks of this size.
inline constexpr std::size_t kObjectChunk = 1048576;
// The largest file the object store admits.
inline constexpr std::uint64_t kMaxStoredObjectBytes = 2147483648ULL;

// Objects end with exactly these modes: an executable object (and its shards) must still run
// from its deployed links, and no object is ever writable.
inline constexpr mode_t kExecutableObjectMode = formats::sealed_file_mode(true);
inline constexpr mode_t kDataObjectMode = formats::sealed_file_mode(false);
inline constexpr mode_t object_mode(bool executable) { return executable ? kExecutableObjectMode : kDataObjectMode; }

// The order of std::filesystem::path (component by component) on the texts of paths without
// empty components: a separator sorts before every other byte. A total order on any texts.
bool path_order(std::string_view a, std::string_view b);

// Orders paths kept as texts by path_order; takes texts and paths alike.
struct PathTextOrder {
  using is_transparent = void;
  static std::string_view text(const std::string& s) { return s; }
  static std::string_view text(std::string_view s) { return s; }
  static std::string_view text(const std::filesystem::path& p) { return p.native(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return path_order(text(a), text(b));
  }
};

// Link counts of link sources (objects and shards) by path: read once from the file, then counted
// in memory for the rest of one operation. Keyed by the paths' texts: a verification fills one
// entry per object, and a text is far cheaper to copy and compare than a path.
using LinkCountMap = std::map<std::string, std::uint64_t, PathTextOrder>;

// Objects already hashed successfully during one pass, with the attributes the hashing saw:
// discovery shares one across every deployment it verifies, so a shared object is hashed once and
// a file linked to it is known by that look; a publication keeps the objects its scan and its own
// writing proved.
using VerificationCache = std::map<std::string, FileInfo, PathTextOrder>;

// A file record and the object or shard its deployed file is (or will be) a hard link of.
struct LinkedEntry {
  FileRecord record;
  std::filesystem::path source;
};

// "executable" for an executable record, else "data".
std::string_view object_class_dir(const FileRecord& record);

// store root / runtime-store / objects / class / sha256; the text alone costs a fraction of a path
// object, for loops over many objects.
std::filesystem::path content_object_path(const std::filesystem::path& store_root, const FileRecord& record);
std::string content_object_path_text(const std::filesystem::path& store_root, const FileRecord& record);

// The object's directory / sha256 + "-shard-" + n as 8 lowercase hexadecimal digits.
std::filesystem::path shard_object_path(const std::filesystem::path& store_root, const FileRecord& record,
                                        std::uint32_t shard);

// The buffer objects are read through: as large as the file at hand needs (one byte more than
// it holds, so a file of known length is read with one call), at most kObjectChunk, and kept for
// the next file. Its bytes are always read into before they are used, so they are never filled
// beforehand. One thread's.
class ObjectBuffer {
 public:
  std::span<std::uint8_t> for_size(std::uint64_t size);

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// SHA-256 and byte count of everything from the descriptor's offset to its end.
Result<FileDigest> hash_open_file(int fd, std::span<std::uint8_t> buffer);
Result<FileDigest> hash_open_file(int fd);
// The same for a regular file that a look at the descriptor gave this length (see
// sha256_fd_of_length).
Result<FileDigest> hash_open_file(int fd, std::span<std::uint8_t> buffer, std::uint64_t length);

// The object rule: the regular-file rule with the record's size, judged on the opened file's own
// attributes (one look: no name can change between a look and the open), then the content's
// SHA-256 against the record ("{label} hash mismatch: {path}"). Returns the opened file's
// attributes; the read-only test is the caller's.
Result<FileInfo> verify_object_file(const std::filesystem::path& path, std::string_view label,
                                    const FileRecord& record);
// The form for loops over many objects: one hashing buffer, folders opened once; given as text,
// the path object is made only for a refusal.
Result<FileInfo> verify_object_file(const std::filesystem::path& path, std::string_view label,
                                    const FileRecord& record, ObjectBuffer& buffer, FolderCache& folders);
Result<FileInfo> verify_object_file(std::string_view path, std::string_view label, const FileRecord& record,
                                    ObjectBuffer& buffer, FolderCache& folders);

// The hash part of a content object's name ("<64 hex>") or a shard's ("<64 hex>-shard-<8 hex>");
// nothing for any other name.
std::optional<std::string_view> object_name_hash(std::string_view name);

// Gives a stored object the final mode of its class through a path (the entry itself, never
// followed).
Status seal_object(const std::filesystem::path& path, bool executable);

// Writes the verified source's bytes as the object or shard at target, hashing while it copies,
// through a temporary that is moved into place only when the name is free. Returns true when a
// valid object was already there (or another writer finished first), false when this call made
// it. With Durability::deferred the caller flushes the file system before its commit point.
Result<bool> write_content_object(const std::filesystem::path& source, const FileRecord& record,
                                  const std::filesystem::path& target,
                                  platform::Durability durability = platform::Durability::flush);

// A file as a folder already open and a name in it, with its path for the messages.
struct FileAt {
  int dir = -1;
  std::string_view name;
  const std::filesystem::path& path;
};

// write_content_object for loops over many objects: the source's and the object's folders are
// open already, and the caller's buffer carries the copy.
Result<bool> write_content_object_at(const FileAt& source, const FileRecord& record, const FileAt& target,
                                     ObjectBuffer& buffer, platform::Durability durability);

struct LinkSource {
  std::filesystem::path path;
  bool shard_created = false;
};

// The object or shard the next hard link of record's file goes to: the first of the object,
// shard 0, shard 1, ... whose link count is below the budget, creating a missing shard from the
// object. The chosen source's count in the map grows by one.
Result<LinkSource> acquire_link_source(const std::filesystem::path& store_root, const FileRecord& record,
                                       const std::filesystem::path& object_path, LinkCountMap& link_counts);
// The same, looking at the candidates through the caller's folders (one look at an object whose
// link count is not yet known tells both that it exists and its count).
Result<LinkSource> acquire_link_source(const std::filesystem::path& store_root, const FileRecord& record,
                                       const std::filesystem::path& object_path, LinkCountMap& link_counts,
                                       FolderCache& folders);

// For each record in order, the verified, read-only object, or its shard 0 when the object is gone.
Result<std::vector<LinkedEntry>> resolve_restore_sources(const std::filesystem::path& store_root,
                                                         const std::vector<FileRecord>& records);

// The object or shard found for a deployed file, with the attributes its checks were judged on.
struct LinkedObject {
  std::filesystem::path path;
  FileInfo info;
};

// What a search for a deployed file's link source may be handed; every member may be left out.
struct LinkSearchOptions {
  // The folders the looks go through; the search keeps its own when none is given.
  FolderCache* folders = nullptr;
  // The deployed file's attributes as a walk of the deployment read them; looked up when absent.
  const FileInfo* deployed_seen = nullptr;
};

// The object or shard that the deployed file of record is a hard link of; nothing is hashed.
Result<LinkedObject> find_linked_object(const std::filesystem::path& store_root, const StorageDir& deployment,
                                        const FileRecord& record, const LinkSearchOptions& options = {});

// What a scan of the object store may be handed.
struct ScanOptions {
  // Where every object and shard it proved is kept: its path and the look its open took, with the
  // mode it was left with.
  VerificationCache* proved = nullptr;
};

// Checks every file of the object store: names, sizes and contents; sets the read-only mark
// again and deletes leftover temporary objects.
Status scan_content_objects(const std::filesystem::path& store_root, const ScanOptions& options = {});

}  // namespace qor::store
