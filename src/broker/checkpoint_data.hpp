#pragma once
// The sealed record of the restart checkpoint: what was verified (the two writable runtime roots
// and every folder below them, the disk image and its folder, the mounted system store) by their
// identities, the change position up to which none of it changed, and the catalog the broker
// verified. Its canonical compact form is what the seal authenticates.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "broker/restart_checkpoint.hpp"
#include "core/result.hpp"

namespace qor::broker {

inline constexpr std::string_view kCheckpointFormat = "qor-runtime-broker-checkpoint";
inline constexpr std::uint64_t kCheckpointFormatVersion = 2;
// Folders and files a checkpoint may track.
inline constexpr std::size_t kMaxTrackedReferences = 100000;

// One writable runtime root below the data root.
struct RootIdentity {
  std::string relative_path;  // "runtime-store" or "runtimes"
  std::uint64_t file_reference = 0;
  bool operator==(const RootIdentity&) const = default;
};

// Members in their declared order, which is the order they are written and sealed in.
struct CheckpointData {
  std::string format;
  std::uint64_t format_version = 0;
  std::string manager_sha256;
  std::string runtime_volume_sha256;
  std::uint64_t runtime_volume_file_reference = 0;
  std::uint32_t runtime_store_volume_serial = 0;
  std::uint64_t runtime_store_file_reference = 0;
  std::uint32_t volume_serial = 0;
  std::uint64_t journal_id = 0;
  std::int64_t next_usn = 0;
  std::vector<RootIdentity> roots;
  std::vector<std::uint64_t> directory_references;  // ascending, each once
  CatalogMessages catalog;
  bool operator==(const CheckpointData&) const = default;
};

// The canonical compact form: members in declared order, no white space, and inside the catalog
// every object's members in ascending byte order of their names.
std::string encode_checkpoint_data(const CheckpointData& data);

// The file's form: the record and its seal, "data" first.
struct CheckpointEnvelope {
  CheckpointData data;
  std::string hmac_sha256;
};

// Reads a whole document as an envelope: one object followed by nothing but white space; strict
// throughout (objects only, every member required, none unknown or repeated, integers within
// their member's range).
Result<CheckpointEnvelope> decode_checkpoint_envelope(std::string_view text);

// "Runtime Broker checkpoint identity is invalid" unless the record is of this format and
// version, made for this manager and image, with non-zero identities, a catalog, 1 to 100,000
// directory references and exactly two roots.
Status check_checkpoint_identity(const CheckpointData& data, std::string_view manager_sha256,
                                 std::string_view image_sha256);

}  // namespace qor::broker
