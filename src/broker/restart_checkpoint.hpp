#pragma once
// What the broker needs of its restart checkpoint: the sealed record of the last verified catalog,
// kept in the broker's state folder, that a later start can reuse while nothing it tracks has
// changed, and the change position taken before a catalog is built, which proves that nothing
// changed while it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::broker {

// A catalog as the broker caches it: the manager messages that answer a list.
using CatalogMessages = std::vector<json::Value>;

// Where the tracked changes stood at one moment: a change-fence position (see
// platform/files/change_fence.hpp) on the file system of the data root.
struct JournalPosition {
  std::uint64_t journal_id = 0;       // the file system's fence id
  std::int64_t lowest_valid_usn = 0;  // the oldest position still judged
  std::int64_t next_usn = 0;          // the position itself
  std::uint32_t volume_serial = 0;    // the data root's volume serial
  bool operator==(const JournalPosition&) const = default;
};

// The opened checkpoint state. Every call takes the checkpoint's own lock; a poisoned one fails
// with "Runtime Broker checkpoint lock is poisoned".
class RestartCheckpoint {
 public:
  virtual ~RestartCheckpoint() = default;

  // The stored catalog when it still matches the live system; nothing when none is stored or it
  // no longer holds (then it is dropped with its file). Fails only when the checkpoint cannot be
  // rewritten or its lock is poisoned.
  virtual Result<std::optional<CatalogMessages>> revalidate_checkpoint() = 0;

  // Forgets the stored checkpoint and deletes its file.
  virtual Status invalidate() = 0;

  // The current change position.
  virtual Result<JournalPosition> query_change_journal() = 0;

  // Stores catalog as the checkpoint, proving that nothing tracked changed since bracket.
  virtual Status build_catalog_checkpoint(const JournalPosition& bracket, const CatalogMessages& catalog) = 0;
};

// What a checkpoint is bound to: it holds only while these stay the same.
struct CheckpointIdentities {
  std::string manager_sha256;
  std::string image_sha256;
  std::filesystem::path image_path;
  std::filesystem::path system_store_root;
  std::filesystem::path data_root;  // holds the tracked writable roots "runtime-store" and "runtimes"
};

// Opens the checkpoint state in the state root: creates the folder, loads or makes the key, reads
// a stored checkpoint; the failure text otherwise.
using CheckpointOpener = std::function<Result<std::unique_ptr<RestartCheckpoint>>(
    const std::filesystem::path& state_root, const CheckpointIdentities& identities)>;

}  // namespace qor::broker
