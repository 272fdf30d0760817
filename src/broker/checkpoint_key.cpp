#include "broker/checkpoint_key.hpp"

#include <algorithm>
#include <optional>

#include "broker/checkpoint_files.hpp"
#include "core/random.hpp"
#include "core/wipe.hpp"

namespace qor::broker {
namespace {

// The stored key when its blob is there, is ours alone and opens to exactly 32 bytes. A blob that
// others could read or swap is no longer trusted: a new key replaces it, owner-only.
std::optional<CheckpointKey> stored_key(int dir, platform::SecretProtector& protector) {
  auto blob = read_state_file(dir, kCheckpointKeyFile, kMaxCheckpointKeyBlobBytes, StateFileRights::owner_only);
  if (!blob || !*blob) return std::nullopt;
  auto secret = protector.unprotect(kCheckpointKeyPurpose, as_bytes(**blob));
  if (!secret) return std::nullopt;
  Bytes bytes = std::move(secret).value();
  Wipe wipe_bytes(bytes.data(), bytes.size());
  CheckpointKey key{};
  if (bytes.size() != key.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

Result<CheckpointKey> load_or_create_checkpoint_key(int dir, platform::SecretProtector& protector) {
  if (auto key = stored_key(dir, protector)) return *key;
  CheckpointKey key{};
  Wipe wipe_key(key.data(), key.size());
  if (auto filled = random_fill(key); !filled) {
    return fail("Could not protect Runtime Broker checkpoint key: " + filled.error().message);
  }
  auto blob = protector.protect(kCheckpointKeyPurpose, key);
  if (!blob) return fail("Could not protect Runtime Broker checkpoint key: " + blob.error().message);
  QOR_CHECK(write_file_atomically(dir, kCheckpointKeyFile, as_text(*blob)));
  return CheckpointKey(key);
}

}  // namespace qor::broker
