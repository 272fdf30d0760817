#pragma once
// Small ext4 images for tests of the runtime volume's attachment, made at run time with mke2fs,
// the conditions under which a test may attach one for real (root, loop devices, and a mount
// namespace of the test process's own, so that no mount outlives the test or reaches the machine),
// and what the test then finds: the mounts at a folder and the loop devices of an image.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/bounded_run.hpp"
#include "platform/volume/loop_device.hpp"
#include "platform/volume/mount_table.hpp"
#include "support/private_mount.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

inline std::optional<std::filesystem::path> mke2fs_program() {
  for (const char* candidate : {"/usr/sbin/mke2fs", "/sbin/mke2fs", "/usr/bin/mke2fs"}) {
    if (::access(candidate, X_OK) == 0) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

// Why this test cannot attach images for real, or nothing when it can (it then runs in a mount
// namespace of its own from here on).
inline std::optional<std::string> real_mounts_unavailable() {
  if (::geteuid() != 0) return "needs root: attaching an image through a loop device";
  if (::access("/dev/loop-control", F_OK) != 0) return "needs /dev/loop-control";
  if (!mke2fs_program()) return "needs mke2fs to make the test image";
  if (!enter_private_mount_namespace()) return "needs a mount namespace of its own";
  return std::nullopt;
}

// An ext4 image at path holding "r/runtimes" (with a file in it) when with_store, else one file.
inline void make_volume_image(const std::filesystem::path& path, bool with_store = true) {
  TempDir content;
  if (with_store) {
    content.write("r/runtimes/stand-in.txt", "runtime\n");
  } else {
    content.write("other.txt", "no store\n");
  }
  std::filesystem::create_directories(path.parent_path());
  platform::SpawnOptions options;
  options.program = *mke2fs_program();
  options.args = {"-q", "-F", "-t", "ext4", "-O", "^has_journal", "-d", content.path().native(), path.native(), "4M"};
  auto run = platform::run_bounded(std::move(options), std::chrono::seconds(60));
  ASSERT_TRUE(run && !run->timed_out && run->status.success())
      << (run ? run->output.output.bytes + run->output.error.bytes : run.error().message);
}

// Unmounts everything still mounted at a folder when dropped.
class UnmountAll {
 public:
  explicit UnmountAll(std::filesystem::path at) : at_(std::move(at)) {}
  ~UnmountAll() {
    while (::umount2(at_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
    }
  }
  UnmountAll(const UnmountAll&) = delete;
  UnmountAll& operator=(const UnmountAll&) = delete;

 private:
  std::filesystem::path at_;
};

// The mounts whose mount point is the folder (by its real path), lowest first.
inline std::vector<platform::MountEntry> mounts_at(const std::filesystem::path& folder) {
  std::vector<platform::MountEntry> out;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) return out;
  auto table = platform::read_mount_table();
  EXPECT_TRUE(table);
  if (!table) return out;
  for (const platform::MountEntry& entry : *table) {
    if (entry.mount_point == canonical.native()) out.push_back(entry);
  }
  return out;
}

// The loop devices that read from the file.
inline std::vector<platform::LoopDevice> loops_of(const std::filesystem::path& file) {
  std::vector<platform::LoopDevice> out;
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  auto loops = platform::list_loop_devices();
  EXPECT_TRUE(loops);
  if (!loops) return out;
  for (platform::LoopDevice& loop : *loops) {
    if (loop.backing == platform::FileId{st.st_dev, st.st_ino}) out.push_back(std::move(loop));
  }
  return out;
}

}  // namespace qor::test
