#pragma once
// Loop devices: the block devices through which a file is mounted. Finding the ones a file backs,
// and binding a file read-only to a free one. Binding and opening need root.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/files/file_info.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

struct LoopDevice {
  std::string name;                    // "loop3"
  dev_t device = 0;                    // its own device number
  FileId backing;                      // the file it reads from
  std::filesystem::path backing_path;  // that file's name when it was bound, as the kernel keeps it
  bool read_only = false;
  bool autoclear = false;  // unbound by the kernel once nothing holds it open

  std::filesystem::path node() const { return std::filesystem::path("/dev") / name; }
};

// Every bound loop device, in the order the system lists them.
Result<std::vector<LoopDevice>> list_loop_devices();

// Whether the file the loop device was bound to still stands under its name: false once it was
// removed or replaced by another file.
bool backing_file_present(const LoopDevice& loop);

struct BoundLoop {
  LoopDevice device;
  UniqueFd fd;  // the device, open: the binding lasts while it or a mount holds the device
};

// Binds the open file to a free loop device, read-only and cleared automatically once nothing
// holds the device any more; name is recorded as the file's name.
Result<BoundLoop> bind_loop_read_only(int file, const std::filesystem::path& name);

}  // namespace qor::platform
