/*
 * Lists the bound loop devices and binds a file to a free one, read-only. Both ways end in
 * describe(), which takes the device number from sysfs, checks that the node under /dev is that
 * device, and asks the kernel for its binding. A device that is unbound or disappears on the way
 * is an empty result, not an error. bind_loop_read_only() also hands back the open descriptor,
 * which keeps the new binding alive.
 */
#include "platform/volume/loop_device.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kBlockClass = "/sys/block";
// Another binder may take the free device we were told of; a few retries settle it.
constexpr int kBindAttempts = 16;
constexpr std::size_t kSysfsValueBytes = 4096;

// A small sysfs value without its final line feed; nothing when it cannot be read.
std::optional<std::string> sysfs_value(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = read_up_to(fd.get(), kSysfsValueBytes);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return std::move(*text);
}

std::optional<dev_t> device_number(const std::string& name) {
  auto text = sysfs_value(kBlockClass / name / "dev");
  if (!text) return std::nullopt;
  unsigned major = 0, minor = 0;
  char extra = 0;
  // The extra %c catches trailing text: "7:3" fills two fields and passes, "7:3x" fills three and
  // is refused.
  if (std::sscanf(text->c_str(), "%u:%u%c", &major, &minor, &extra) != 2) return std::nullopt;
  return makedev(major, minor);
}

// The device's binding; nothing when it is unbound (or gone meanwhile).
Result<std::optional<LoopDevice>> describe(const std::string& name) {
  auto device = device_number(name);
  if (!device) return std::optional<LoopDevice>();
  LoopDevice loop;
  loop.name = name;
  loop.device = *device;
  UniqueFd fd(::open(loop.node().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENXIO || errno == ENODEV) return std::optional<LoopDevice>();
    return fail(last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  // The node must be the device sysfs named, not whatever else sits at that name.
  if (!S_ISBLK(st.st_mode) || st.st_rdev != loop.device) return std::optional<LoopDevice>();
  struct loop_info64 info {};
  if (::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) {
    // ENXIO is the kernel's answer for a loop device with no file bound to it.
    if (errno == ENXIO) return std::optional<LoopDevice>();
    return fail(last_os_error());
  }
  loop.backing = {static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)};
  loop.read_only = (info.lo_flags & LO_FLAGS_READ_ONLY) != 0;
  loop.autoclear = (info.lo_flags & LO_FLAGS_AUTOCLEAR) != 0;
  // An unreadable path is no failure: backing_path stays as it was, and backing holds the file's
  // identity.
  if (auto path = sysfs_value(kBlockClass / name / "loop" / "backing_file")) loop.backing_path = *path;
  return std::optional<LoopDevice>(std::move(loop));
}

bool is_loop_name(const std::string& name) {
  // At least one digit must follow, and nothing else: "loop0" passes, "loop" and "loop0p1" do not.
  return name.size() > 4 && name.starts_with("loop") &&
         std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<std::vector<LoopDevice>> list_loop_devices() {
  QOR_TRY(UniqueFd dir, open_dir(kBlockClass));
  QOR_TRY(std::vector<std::string> names, list_dir(dir.get()));
  std::vector<LoopDevice> out;
  for (const std::string& name : names) {
    if (!is_loop_name(name)) continue;
    // An unbound device is skipped, but a real error on one device fails the whole list.
    QOR_TRY(std::optional<LoopDevice> loop, describe(name));
    if (loop) out.push_back(std::move(*loop));
  }
  return out;
}

bool backing_file_present(const LoopDevice& loop) {
  if (loop.backing_path.empty()) return false;
  struct stat st {};
  // The path alone proves little, as another file may have taken its place, so device and inode
  // must match the bound file.
  return ::stat(loop.backing_path.c_str(), &st) == 0 && st.st_dev == loop.backing.dev && st.st_ino == loop.backing.ino;
}

Result<BoundLoop> bind_loop_read_only(int file, const fs::path& name) {
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) return fail(last_os_error());
  struct loop_config config {};
  config.fd = static_cast<__u32>(file);
  // LOOP_CONFIGURE applies the file and these flags in one step, so the device is not writable
  // even for a moment. Autoclear drops the binding once the last user closes the device.
  config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
  const std::string text = name.string();
  // A longer name is cut to leave the last byte of the zeroed field as its terminator.
  std::memcpy(config.info.lo_file_name, text.data(), std::min(text.size(), sizeof config.info.lo_file_name - 1));
  Error last = os_error(EBUSY, "no free loop device could be bound");
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    // The number is only a hint and reserves nothing; if another process binds the device first,
    // LOOP_CONFIGURE gives EBUSY and the next round asks for a new number.
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) return fail(last_os_error());
    const std::string loop_name = "loop" + std::to_string(number);
    UniqueFd fd(::open(("/dev/" + loop_name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(last_os_error());
    if (::ioctl(fd.get(), LOOP_CONFIGURE, &config) != 0) {
      if (errno != EBUSY) return fail(last_os_error());
      last = last_os_error();
      continue;
    }
    QOR_TRY(std::optional<LoopDevice> bound, describe(loop_name));
    if (!bound) return fail(os_error(ENXIO, "the loop device lost its binding"));
    // The descriptor goes to the caller still open: with autoclear set, closing it before
    // something else, such as a mount, holds the device would undo the binding.
    return BoundLoop{std::move(*bound), std::move(fd)};
  }
  return fail(last);
}

}  // namespace qor::platform
