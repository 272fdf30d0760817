#pragma once
// Attaching the runtime volume: the step the root broker runs as a child program at every start,
// with the verified image as an inherited descriptor. It binds the image to a read-only loop device
// and mounts that on the mount folder "rv" of the data root, read-only, without devices or set-id
// programs, unless it is mounted there already; a stale mount there whose image is gone is
// removed first. It never detaches a volume and never removes a live mount.
#include <filesystem>

#include "core/result.hpp"
#include "platform/layout.hpp"

namespace qor::platform {

inline constexpr const char* kVolumeFileSystem = "ext4";

// Attaches the image open at image_fd, which must be the file at image_path, a path of the pinned
// form "<runtime volumes folder>/qor-system-runtime-<16 hex digits>/qor-system-runtime.vhdx" of
// the layout. Then the mount must be the only one at the mount folder, read-only, from a read-only
// loop device of this image, with "r/runtimes" a folder in it. The refusal's text otherwise.
Status attach_runtime_volume(const Layout& layout, const std::filesystem::path& image_path, int image_fd);

}  // namespace qor::platform
