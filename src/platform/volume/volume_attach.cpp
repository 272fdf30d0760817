/*
 * Mounts a verified image through a loop device, checks the result, and can take that mount away
 * again. Both attaching and detaching start with image_place, which ties the path, the caller's
 * descriptor and the mount folder together. Attaching then settles what is already mounted, mounts
 * the image if nothing is left there, and runs check_mounted in either case. Files are compared by
 * device and inode, and mounts by the device number that links a mount table entry to its loop
 * device. Mounts and loop devices are listed afresh at each step, because earlier steps change
 * them.
 */
#include "platform/volume/volume_attach.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/volume/loop_device.hpp"
#include "platform/volume/mount_table.hpp"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImageName = "qor-system-runtime.vhdx";
constexpr std::string_view kVolumePrefix = "qor-system-runtime-";
constexpr std::size_t kVolumeIdDigits = 16;
constexpr const char* kMountFolder = "rv";
constexpr unsigned long kMountFlags = MS_RDONLY | MS_NODEV | MS_NOSUID;

constexpr const char* kOutsideLayout = "The runtime image is outside the pinned cache layout.";
constexpr const char* kRedirected = "The protected runtime image path is redirected.";
constexpr const char* kNotVolumeMount = "The runtime mount is not a volume mount point.";
constexpr const char* kOtherVolume = "The protected runtime mount belongs to another attached volume.";
constexpr const char* kStaleNotRemoved = "The stale runtime mount could not be removed.";
constexpr const char* kNotEmpty = "The runtime mount must be an empty, unredirected directory.";
constexpr const char* kOccupied = "The runtime mount is occupied by another path.";
constexpr const char* kAmbiguous = "The runtime mount association is ambiguous.";
constexpr const char* kNotReadOnly = "The runtime disk must be online and read-only.";
constexpr const char* kMountedElsewhere = "The runtime disk must have one data partition and no drive letter.";
constexpr const char* kNotAtStore = "The runtime disk is not available at its protected store.";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "qor-system-runtime-" and 16 hexadecimal digits, letter case ignored as the pattern always has.
bool is_volume_folder_name(std::string_view name) {
  // The exact length, 19 + 16 = 35 characters, comes first, so the prefix and the digits below are
  // in range and nothing may follow the digits.
  if (name.size() != kVolumePrefix.size() + kVolumeIdDigits) return false;
  if (!ascii_iequals(name.substr(0, kVolumePrefix.size()), kVolumePrefix)) return false;
  return std::all_of(name.begin() + static_cast<long>(kVolumePrefix.size()), name.end(), is_hex_digit);
}

// The path is written out in full (no ".", "..", doubled or trailing separator) and names the
// image in a volume folder of the layout's runtime volumes folder.
bool is_pinned_form(const Layout& layout, const fs::path& image) {
  // The native strings are compared because path equality works by elements and would take "/a//b"
  // for "/a/b".
  if (!image.is_absolute() || image.lexically_normal().native() != image.native()) return false;
  const fs::path folder = image.parent_path();
  // The parent folder must match byte for byte; only the volume folder's name and the image's name
  // may differ in letter case.
  return folder.parent_path().native() == layout.runtime_volumes_dir.native() &&
         is_volume_folder_name(folder.filename().native()) && ascii_iequals(image.filename().native(), kImageName);
}

// The four places on the way to the image, each opened without following a link: the data root
// (which may be a mount of its own), the runtime volumes folder, the volume folder and the image,
// which must be the very file the caller verified and handed over.
Result<UniqueFd> open_image_path(const Layout& layout, const fs::path& image, const FileId& verified) {
  UniqueFd data(::open(layout.data_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!data) return fail(kRedirected);
  // Each step opens a single name below the folder just opened, so no earlier part of the path is
  // resolved again. The volumes folder is looked up by its last name, directly under the data
  // root.
  auto cache = open_dir_at(data.get(), layout.runtime_volumes_dir.filename().native());
  if (!cache) return fail(kRedirected);
  auto volume = open_dir_at(cache->get(), image.parent_path().filename().native());
  if (!volume) return fail(kRedirected);
  auto file = open_at(volume->get(), image.filename().native());
  // Comparing the ids catches another file standing under the image's name, even one with the same
  // contents.
  if (!file || !file->info.is_regular() || file->info.redirected() || file->info.id != verified) {
    return fail(kRedirected);
  }
  // Only the data root stays open for the caller; the other descriptors close here.
  return data;
}

// The kernel's link for an open descriptor gives the folder's resolved path. That is needed
// because mounts_at compares mount points as exact text, and a path through a symbolic link would
// match nothing.
Result<std::string> folder_path(int fd) {
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !path.is_absolute()) return fail("The runtime mount folder could not be located.");
  return path.native();
}

Error inspection_failed(const Error& e) { return Error("The runtime disk could not be inspected: " + e.message); }

// Keeps the table's order, which visible_mount uses when several mounts are stacked on one folder.
// An empty list means nothing is mounted there; an unreadable table is an error.
Result<std::vector<MountEntry>> mounts_at(const std::string& mount_point) {
  auto table = read_mount_table();
  if (!table) return fail(inspection_failed(table.error()));
  std::vector<MountEntry> out;
  for (MountEntry& entry : *table) {
    if (entry.mount_point == mount_point) out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<LoopDevice>> loops() {
  auto all = list_loop_devices();
  if (!all) return fail(inspection_failed(all.error()));
  return std::move(*all);
}

// The result points into all, so the vector must outlive it; nullptr when no loop device has that
// number.
const LoopDevice* find_loop(const std::vector<LoopDevice>& all, dev_t device) {
  auto it = std::find_if(all.begin(), all.end(), [&](const LoopDevice& l) { return l.device == device; });
  return it == all.end() ? nullptr : &*it;
}

// Looks up by backing file instead of device number, taking the first match if the image is bound
// more than once. The pointer is into all, as with find_loop.
const LoopDevice* loop_of_image(const std::vector<LoopDevice>& all, const FileId& image) {
  auto it = std::find_if(all.begin(), all.end(), [&](const LoopDevice& l) { return l.backing == image; });
  return it == all.end() ? nullptr : &*it;
}

// The mount that a walk into the folder meets: the one whose device the folder shows.
const MountEntry& visible_mount(int data, const std::vector<MountEntry>& mounts) {
  // mounts must not be empty, since the fallback takes its last entry. The stat crosses into
  // whatever is mounted on the folder, so st_dev is the device of the topmost mount. The search
  // runs from the end, so of two entries with the same device the later one is taken.
  struct stat st {};
  if (::fstatat(data, kMountFolder, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
      if (it->device == st.st_dev) return *it;
    }
  }
  return mounts.back();
}

// Whatever is mounted at the folder already: our image (true), nothing any more after a stale
// mount of a vanished image was removed (false), or a refusal.
Result<bool> settle_existing_mount(int data, const std::string& mount_point, const FileId& image) {
  QOR_TRY(std::vector<MountEntry> mounts, mounts_at(mount_point));
  if (mounts.empty()) return false;
  QOR_TRY(std::vector<LoopDevice> all, loops());
  // The decision rests on the visible mount alone. When it already carries the image this returns
  // true at once, and check_mounted later refuses any further mounts stacked at the folder.
  const LoopDevice* loop = find_loop(all, visible_mount(data, mounts).device);
  if (!loop) return fail(kNotVolumeMount);
  if (loop->backing == image) return true;
  // A backing file that still stands under its name means the mount is live, so it is refused;
  // only a mount whose file is gone goes on to be unmounted.
  if (backing_file_present(*loop)) return fail(kOtherVolume);
  // Without MNT_DETACH or MNT_FORCE, a mount still in use makes this fail instead of being pulled
  // away from its users.
  if (::umount2(mount_point.c_str(), UMOUNT_NOFOLLOW) != 0) return fail(kStaleNotRemoved);
  // One unmount takes off one layer. If two mounts were stacked, one is still listed here and the
  // attach stops, since mounting over it would hide it.
  QOR_TRY(std::vector<MountEntry> left, mounts_at(mount_point));
  if (!left.empty()) return fail(kAmbiguous);
  return false;
}

// The mount folder, created when missing: a real, empty folder of the data root's file system.
Result<UniqueFd> empty_mount_folder(int data, const char* refusal) {
  // An existing entry is accepted at this point because the open and the listing below decide
  // whether it is a usable folder. The caller picks the refusal text, which serves for every
  // failure here.
  if (::mkdirat(data, kMountFolder, 0755) != 0 && errno != EEXIST) return fail(refusal);
  auto folder = open_dir_at(data, kMountFolder);
  if (!folder) return fail(refusal);
  auto names = list_dir(folder->get());
  if (!names || !names->empty()) return fail(refusal);
  return std::move(*folder);
}

// Reuses a loop device that already reads from the image, and binds a new one only when there is
// none. The folder is checked before any binding, so a refused folder leaves no new loop device
// behind.
Status mount_image(int data, const fs::path& image_path, int image_fd, const FileId& image) {
  QOR_TRY(std::vector<LoopDevice> all, loops());
  const LoopDevice* attached = loop_of_image(all, image);
  QOR_TRY(UniqueFd folder, empty_mount_folder(data, attached ? kOccupied : kNotEmpty));
  // Must stay open until mount has returned. A newly bound device clears itself once nothing holds
  // it, so closing it earlier would unbind the image before the mount could take hold of it.
  UniqueFd device;
  fs::path node;
  if (attached) {
    // A read-only mount does not make the device read-only: a writable loop device could still
    // change the image, so it is not reused.
    if (!attached->read_only) return fail(kNotReadOnly);
    node = attached->node();
    device.reset(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    if (!device) return fail(inspection_failed(last_os_error()));
  } else {
    auto bound = bind_loop_read_only(image_fd, image_path);
    if (!bound) return fail("The runtime disk could not be attached read-only: " + bound.error().message);
    node = bound->device.node();
    device = std::move(bound->fd);
  }
  // Through the open folder, so the mount lands on the folder that was checked.
  const std::string target = "/proc/self/fd/" + std::to_string(folder.get());
  if (::mount(node.c_str(), target.c_str(), kVolumeFileSystem, kMountFlags, nullptr) != 0) {
    return fail("The runtime disk could not be mounted read-only: " + last_os_error().message);
  }
  return {};
}

// Judges the state the kernel reports, not what the earlier steps returned, so a mount found in
// place passes the same checks as one just made.
Status check_mounted(int data, const std::string& mount_point, const FileId& image) {
  QOR_TRY(std::vector<MountEntry> mounts, mounts_at(mount_point));
  if (mounts.size() != 1) return fail(kAmbiguous);
  const MountEntry& mounted = mounts.front();
  QOR_TRY(std::vector<LoopDevice> all, loops());
  const LoopDevice* loop = find_loop(all, mounted.device);
  if (!loop || loop->backing != image) return fail(kNotAtStore);
  // Both layers are tested, because either can be read-only while the other is writable.
  if (!loop->read_only || !mounted.read_only()) return fail(kNotReadOnly);
  // The full table is needed here, since mounts_at kept only the entries of the mount folder. The
  // same device at any other mount point is a refusal.
  auto table = read_mount_table();
  if (!table) return fail(inspection_failed(table.error()));
  const bool elsewhere = std::any_of(table->begin(), table->end(), [&](const MountEntry& m) {
    return m.device == mounted.device && m.mount_point != mount_point;
  });
  if (elsewhere) return fail(kMountedElsewhere);
  // Opened by name after the mount, so the walk enters the mounted volume; a descriptor taken
  // before the mount would still show the empty folder beneath it.
  UniqueFd volume(::openat(data, kMountFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!volume) return fail(kNotAtStore);
  auto store = open_dir_at(volume.get(), "r");
  if (!store || !open_dir_at(store->get(), "runtimes")) return fail(kNotAtStore);
  return {};
}

// The image's descriptor checked, the data root opened on the way to it, and the mount folder's
// path as the mount table spells it.
struct ImagePlace {
  FileId image;
  UniqueFd data;
  std::string mount_point;
};

// Checks the form of the path first, because open_image_path then relies on its last two names.
// The image's identity comes from the caller's descriptor, and the path has to lead to that same
// file.
Result<ImagePlace> image_place(const Layout& layout, const fs::path& image_path, int image_fd) {
  if (!is_pinned_form(layout, image_path)) return fail(kOutsideLayout);
  struct stat verified {};
  if (::fstat(image_fd, &verified) != 0 || !S_ISREG(verified.st_mode)) return fail(kRedirected);
  ImagePlace place;
  place.image = FileId{verified.st_dev, verified.st_ino};
  QOR_TRY(place.data, open_image_path(layout, image_path, place.image));
  QOR_TRY(std::string data_path, folder_path(place.data.get()));
  // Built from the data root's resolved path, so it can be compared as text with the mount table.
  place.mount_point = (fs::path(data_path) / kMountFolder).native();
  return place;
}

}  // namespace

Result<std::optional<std::uint64_t>> visible_volume_mount(const fs::path& mount_folder) {
  std::error_code ec;
  // Only the parent is resolved; the last name is kept as given, so a link in its place is not
  // followed. visible_mount looks at "rv" in that parent, so mount_folder should end in that name.
  const fs::path parent = fs::canonical(mount_folder.parent_path(), ec);
  // A parent that cannot be resolved or opened counts as nothing mounted, while a mount table that
  // cannot be read is an error.
  if (ec) return std::optional<std::uint64_t>();
  UniqueFd data(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) return std::optional<std::uint64_t>();
  QOR_TRY(std::vector<MountEntry> mounts, mounts_at((parent / mount_folder.filename()).native()));
  if (mounts.empty()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(visible_mount(data.get(), mounts).mount_id);
}

Status detach_runtime_volume(const Layout& layout, const fs::path& image_path, int image_fd, std::uint64_t mount_id) {
  QOR_TRY(ImagePlace place, image_place(layout, image_path, image_fd));
  QOR_TRY(std::vector<MountEntry> mounts, mounts_at(place.mount_point));
  const auto ours = std::find_if(mounts.begin(), mounts.end(), [&](const MountEntry& m) { return m.mount_id == mount_id; });
  if (ours == mounts.end()) return {};
  // The unmount below goes by path and takes the topmost mount, so the numbered mount has to be
  // the one on top, or another would be removed in its place.
  if (visible_mount(place.data.get(), mounts).mount_id != mount_id) return fail(kAmbiguous);
  QOR_TRY(std::vector<LoopDevice> all, loops());
  const LoopDevice* loop = find_loop(all, ours->device);
  // The kernel may reuse a mount id after an unmount, so the id alone does not show that this is
  // the image's mount.
  if (!loop || loop->backing != place.image) return fail(kOtherVolume);
  if (::umount2(place.mount_point.c_str(), UMOUNT_NOFOLLOW) != 0) {
    return fail("The refused runtime disk could not be detached: " + last_os_error().message);
  }
  return {};
}

Status attach_runtime_volume(const Layout& layout, const fs::path& image_path, int image_fd) {
  QOR_TRY(ImagePlace place, image_place(layout, image_path, image_fd));
  // place keeps the data root open through all three steps, so they work on the same folder even
  // if its path is changed meanwhile.
  QOR_TRY(bool mounted, settle_existing_mount(place.data.get(), place.mount_point, place.image));
  if (!mounted) QOR_CHECK(mount_image(place.data.get(), image_path, image_fd, place.image));
  return check_mounted(place.data.get(), place.mount_point, place.image);
}

}  // namespace qor::platform
