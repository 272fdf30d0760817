#pragma once
// The checkpoint's seal: an HMAC-SHA256 under the broker's 32-byte checkpoint key over the
// record's canonical compact form, carried beside the record in one compact JSON object. The
// reader seals the record it parsed again, never the file's bytes, so white space and member
// order in the file do not matter, and compares all 32 bytes whatever differs first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/checkpoint_data.hpp"
#include "core/result.hpp"

namespace qor::broker {

using CheckpointKey = std::array<std::uint8_t, 32>;

// The largest checkpoint file read or written.
inline constexpr std::size_t kMaxCheckpointBytes = 8388608;

// {"data":<record>,"hmacSha256":"<64 lowercase hex>"}, compact.
std::string seal_checkpoint(const CheckpointKey& key, const CheckpointData& data);

// The record of an envelope whose seal verifies under key; a refusal otherwise.
Result<CheckpointData> open_checkpoint(const CheckpointKey& key, std::string_view text);

}  // namespace qor::broker
