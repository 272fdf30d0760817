#pragma once
// The mounts this process sees, as the kernel lists them in /proc/self/mountinfo.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

struct MountEntry {
  std::uint64_t mount_id = 0;
  std::uint64_t parent_id = 0;
  dev_t device = 0;          // the mounted file system's device number
  std::string root;          // the folder of that file system mounted here
  std::string mount_point;   // relative to this process's root, escapes undone
  std::string options;       // the mount's own options ("ro,nosuid,...")
  std::string fstype;
  std::string source;
  std::string super_options;  // the file system's options

  // The mount itself is read-only ("ro" among its own options).
  bool read_only() const;
};

// Parses mountinfo text: one entry per line, "\ooo" escapes in paths undone. A line that does not
// have the kernel's shape fails with "malformed mount table line <n>".
Result<std::vector<MountEntry>> parse_mount_table(std::string_view text);

// This process's mount table.
Result<std::vector<MountEntry>> read_mount_table();

}  // namespace qor::platform
