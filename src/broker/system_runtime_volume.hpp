#pragma once
// The runtime volume as the broker proves it at every start: the companion files against the
// pinned release, the signed manifest against the trusted publisher, the image's size and pinned
// identity, its read-only attachment at the mount folder, and (when no checkpoint stands in) the
// whole image's digest and the catalog inside it. The image is opened once, without following a
// link; its size, identity, attachment and digest all come from that one descriptor.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "broker/disk_reattach.hpp"
#include "broker/runtime_volume.hpp"
#include "platform/fd.hpp"

namespace qor::broker {

struct SystemVolumeSetup {
  ReattachSetup reattach;     // the pinned release, where the volumes live, the attach program
  std::string publisher_key;  // the one trusted publisher, armored
  std::filesystem::path volume_dir;  // the mount folder; the system store is its "r"
};

class SystemRuntimeVolume final : public RuntimeVolume {
 public:
  explicit SystemRuntimeVolume(SystemVolumeSetup setup) : setup_(std::move(setup)) {}

  Result<VerifiedRuntimeVolume> verify_runtime_volume() override;
  Result<std::optional<json::Value>> verify_image_catalog(const VerifiedRuntimeVolume& volume) override;
  Status detach_refused() override;

 private:
  SystemVolumeSetup setup_;
  std::filesystem::path image_path_;  // the image that was verified, and its descriptor
  platform::UniqueFd image_;
  std::optional<std::uint64_t> attached_here_;  // the mount this start made, by its id
};

}  // namespace qor::broker
