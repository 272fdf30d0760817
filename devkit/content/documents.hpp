#pragma once
// The JSON documents that pin the development runtime content: the bundled runtime set, the
// signed manifest of the runtime volume and the release descriptor of the volume's three files.
// Each is pretty-printed with two-space indentation, members in their format's order, and ends
// with a line feed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "broker/protocol/runtime_volume_release.hpp"
#include "content/archives.hpp"
#include "content/volume_image.hpp"
#include "core/result.hpp"

namespace qor::devkit {

inline constexpr std::size_t kBundledRuntimeSetBytes = 1350;

// The volume's file names and id prefix, as the release the broker reads pins them.
using broker::kRuntimeImageName;
using broker::kVolumeIdPrefix;
using broker::kVolumeManifestName;
using broker::kVolumeSignatureName;

struct FileIdentity {
  std::string sha256;
  std::uint64_t bytes = 0;
};

// The runtimes in the set's order; the result is refused unless it has the set's fixed length.
Result<std::string> bundled_runtime_set_json(std::string_view baseline_file, std::string_view archive_sha256,
                                             std::span<const SignedStandIn> runtimes);

// The prefix and the first 16 hexadecimal digits of the image's SHA-256.
std::string volume_id_for(const FileIdentity& image);

struct VolumeManifestInput {
  std::string volume_id;
  std::string publisher_key_id;
  std::string baseline_file;
  std::string baseline_sha256;
  FileIdentity image;
  VolumeInventory inventory;
  std::span<const SignedStandIn> runtimes;
};

std::string volume_manifest_json(const VolumeManifestInput& input);

// The files in the order image, manifest, signature.
std::string volume_release_json(std::string_view volume_id, std::string_view baseline_sha256,
                                const FileIdentity& image, const FileIdentity& manifest,
                                const FileIdentity& signature);

}  // namespace qor::devkit
