#pragma once
// The runtime volume release: the descriptor, built into the broker and the desktop program alike,
// that pins the read-only system runtime volume: its id, the baseline it belongs to, and the name,
// SHA-256 and exact size of each of its three files. Files found on disk are judged against it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qor::broker {

inline constexpr std::string_view kRuntimeImageName = "qor-system-runtime.vhdx";
inline constexpr std::string_view kVolumeManifestName = "qor-system-runtime.volume.json";
inline constexpr std::string_view kVolumeSignatureName = "qor-system-runtime.volume.sig";
inline constexpr std::string_view kVolumeIdPrefix = "qor-system-runtime-";

struct ReleaseFile {
  std::string name;
  std::string sha256;
  std::uint64_t bytes = 0;
};

struct RuntimeVolumeRelease {
  std::string format;
  std::uint64_t format_version = 0;
  std::string volume_id;
  std::string baseline_sha256;
  std::optional<std::string> payload_base_url;  // JSON null reads as absent
  std::vector<ReleaseFile> files;

  // The contract a release must meet before it is used; its first failure.
  Status validate() const;
};

// Reads the descriptor text strictly (one object, every required key, no unknown or repeated key
// at any level): "Bundled runtime-volume release is invalid: <reader error>" otherwise.
Result<RuntimeVolumeRelease> read_runtime_volume_release(std::string_view text);

// The one entry of that name, with a well-formed digest and a size: "Bundled runtime-volume file
// identity is invalid: <name>" otherwise. The entry lives in files.
Result<const ReleaseFile*> bundled_release_file(const std::vector<ReleaseFile>& files, std::string_view name);

// The folder joined with a name that is exactly one plain component by the rules of the platform
// the release was published for: "Runtime-volume image name is unsafe." otherwise.
Result<std::filesystem::path> join_safe_file_name(const std::filesystem::path& folder, std::string_view name);

// "<runtime volumes folder>/<volumeId>/qor-system-runtime.vhdx" for the release text: the only
// image the runtime volume may come from. The release's own failure texts otherwise.
Result<std::filesystem::path> bundled_runtime_image_path(std::string_view release_text,
                                                         const std::filesystem::path& runtime_volumes_dir);

}  // namespace qor::broker
