#pragma once
// Attaching the runtime volume: the step the root broker runs as a child program at every start,
// with the verified image as an inherited descriptor. It binds the image to a read-only loop device
// and mounts that on the mount folder "rv" of the data root, read-only, without devices or set-id
// programs, unless it is mounted there already; a stale mount there whose image is gone is
// removed first. It never removes a live mount; the one detach it does is of a mount the same
// start made and then refused.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "platform/layout.hpp"

namespace qor::platform {

inline constexpr const char* kVolumeFileSystem = "ext4";

// Attaches the image open at image_fd, which must be the file at image_path, a path of the pinned
// form "<runtime volumes folder>/qor-system-runtime-<16 hex digits>/qor-system-runtime.vhdx" of
// the layout. Then the mount must be the only one at the mount folder, read-only, from a read-only
// loop device of this image, with "r/runtimes" a folder in it. The refusal's text otherwise.
Status attach_runtime_volume(const Layout& layout, const std::filesystem::path& image_path, int image_fd);

// The id (as /proc/self/mountinfo numbers it) of the mount a walk into the mount folder meets;
// none when nothing is mounted there. Any user may ask.
Result<std::optional<std::uint64_t>> visible_volume_mount(const std::filesystem::path& mount_folder);

// Takes back an attachment that a start made and then refused: unmounts the mount numbered
// mount_id at the mount folder, when it is the one a walk meets there and a loop device of this
// image carries it. A loop device this attach bound clears itself once the mount is gone; one
// that stood before is left as it was. Nothing mounted under that id any more is success; a mount
// that is not that image's, or another on top of it, is refused and left alone.
Status detach_runtime_volume(const Layout& layout, const std::filesystem::path& image_path, int image_fd,
                             std::uint64_t mount_id);

}  // namespace qor::platform
