#pragma once
// The broker's restart checkpoint state: the state folder (owner-only, reached through its
// descriptor), the checkpoint key, the identities a checkpoint is bound to, and the checkpoint in
// force behind its own lock. It reads, writes, builds, revalidates and invalidates the sealed
// checkpoint "verified-catalog-v2.json".
#include <filesystem>
#include <memory>
#include <optional>

#include "broker/checkpoint_data.hpp"
#include "broker/checkpoint_envelope.hpp"
#include "broker/diagnostics.hpp"
#include "broker/restart_checkpoint.hpp"
#include "core/guarded.hpp"
#include "platform/fd.hpp"
#include "platform/files/change_fence.hpp"
#include "platform/secrets/secret_protector.hpp"

namespace qor::broker {

// What the checkpoint state needs besides its identities.
struct CheckpointSetup {
  std::shared_ptr<platform::SecretProtector> protector;  // keeps the checkpoint key
  platform::FenceClock clock;                            // empty: the system clock
  Diagnostics diagnostics;
};

inline constexpr const char* kCheckpointStateLockPoisoned = "Runtime Broker checkpoint lock is poisoned";

class CheckpointState final : public RestartCheckpoint {
 public:
  // Creates the state root (owner-only; refused when it is a link, another user's, or writable by
  // group or others: "Could not create Runtime Broker state: <e>"), loads or makes the key, and
  // holds the stored checkpoint when one reads back valid (a refused file counts as none and stays
  // on disk).
  static Result<std::unique_ptr<CheckpointState>> open(const std::filesystem::path& state_root,
                                                       const CheckpointIdentities& identities,
                                                       const CheckpointSetup& setup);

  CheckpointState(platform::UniqueFd dir, CheckpointIdentities identities, const CheckpointKey& key,
                  const CheckpointSetup& setup);
  ~CheckpointState() override;

  Result<std::optional<CatalogMessages>> revalidate_checkpoint() override;
  Status invalidate() override;
  Result<JournalPosition> query_change_journal() override;
  Status build_catalog_checkpoint(const JournalPosition& bracket, const CatalogMessages& catalog) override;

  // Seals data with the key and writes the checkpoint file; nothing is written for a record of
  // other identities or an envelope over 8,388,608 bytes.
  Status write_checkpoint(const CheckpointData& data);

  // The checkpoint file's record when it reads back sealed by this key and bound to these
  // identities; nothing when there is no file; a refusal otherwise.
  Result<std::optional<CheckpointData>> read_checkpoint();

  // A copy of the checkpoint in force.
  Result<std::optional<CheckpointData>> stored();

 private:
  // Whether the stored record still matches the live system, and the position it now holds to.
  // Every doubt, a failure to look included, is a no.
  std::optional<JournalPosition> still_holds(const CheckpointData& record);

  platform::UniqueFd dir_;
  CheckpointIdentities identities_;
  CheckpointKey key_;
  platform::FenceClock clock_;
  Diagnostics diagnostics_;
  Guarded<std::optional<CheckpointData>> stored_;
};

// The opener the broker's start calls.
CheckpointOpener checkpoint_opener(CheckpointSetup setup);

}  // namespace qor::broker
