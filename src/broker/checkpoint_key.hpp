#pragma once
// The checkpoint key: 32 random bytes that seal the restart checkpoint, kept in the state root only
// as the blob the secret protector made of them ("checkpoint-key.dpapi"), never in the clear.
#include "broker/checkpoint_envelope.hpp"
#include "core/result.hpp"
#include "platform/secrets/secret_protector.hpp"

namespace qor::broker {

// What the protector binds the key's blob to.
inline constexpr std::string_view kCheckpointKeyPurpose = "qor-runtime-broker-checkpoint-key";
// The largest key blob that is read at all.
inline constexpr std::size_t kMaxCheckpointKeyBlobBytes = 4096;

// The key of the blob in the state folder dir when it is 1 to 4,096 bytes, belongs to this user
// with no rights for group or others, and unprotects to exactly 32 bytes; otherwise, silently, a new key, protected and written in the blob's place
// (which makes any earlier checkpoint fail its seal). Fails with "Could not protect Runtime Broker
// checkpoint key: <e>" or the writer's message.
Result<CheckpointKey> load_or_create_checkpoint_key(int dir, platform::SecretProtector& protector);

}  // namespace qor::broker
