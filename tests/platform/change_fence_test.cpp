// The change fence: identities as a checkpoint records them, the fence of a file system, and the
// scan that stands in for reading a change journal. The scans here take their position as an
// argument, so a position after every change (nothing is new) or at the epoch (everything is)
// shows each rule without waiting for the clock.
#include "platform/files/change_fence.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/private_mount.hpp"
#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kLater = std::numeric_limits<std::int64_t>::max();

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Two guarded trees and a guarded file with its folder, every folder tracked.
struct Guarded {
  Guarded() {
    tmp.write("data/runtime-store/objects/a.bin", "a");
    tmp.write("data/runtimes/rt-1/payload/run.py", "print()");
    tmp.write("data/volumes/v1/image.img", "image");
    tmp.write("data/volumes/v1/image.json", "{}");
    scope.trees = {tmp / "data/runtime-store", tmp / "data/runtimes"};
    scope.files = {tmp / "data/volumes/v1/image.img"};
    struct stat st {};
    EXPECT_EQ(::stat((tmp / "data").c_str(), &st), 0);
    scope.device = st.st_dev;
    for (const char* folder : {"data/runtime-store", "data/runtime-store/objects", "data/runtimes",
                               "data/runtimes/rt-1", "data/runtimes/rt-1/payload", "data/volumes/v1",
                               "data/volumes/v1/image.img"}) {
      tracked.insert(inode_of(tmp / folder));
    }
  }
  Result<FenceVerdict> scan(std::int64_t since = kLater, std::size_t limit = 1000) const {
    return scan_change_fence(scope, since, tracked, limit);
  }

  test::TempDir tmp;
  FenceScope scope;
  std::unordered_set<std::uint64_t> tracked;
};

TEST(ChangeFence, IdentitiesAreTheDeviceAndInodeOfWhatAPathLeadsTo) {
  test::TempDir tmp;
  const fs::path file = tmp.write("a/file", "x");
  fs::create_symlink(file, tmp / "link");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  for (const fs::path& path : {file, tmp / "link"}) {
    auto fd = open_path(path);
    ASSERT_TRUE(fd) << fd.error().message;
    auto info = stat_fd(fd->get());
    ASSERT_TRUE(info);
    EXPECT_EQ(identity_of(*info), (FileIdentity{static_cast<std::uint32_t>(st.st_dev), st.st_ino}));
  }
  EXPECT_EQ(platform::message_with_code(open_path(tmp / "missing").error()), "No such file or directory (os error 2)");
}

TEST(ChangeFence, OnlyFileSystemsThatKeepChangeTimesHaveAFence) {
  test::TempDir tmp;
  auto here = change_fence_id(tmp.path());
  ASSERT_TRUE(here) << here.error().message;  // the tests' folder lies on ext4, xfs, btrfs or tmpfs
  EXPECT_EQ(*change_fence_id(tmp.path()), *here);
  auto proc = change_fence_id("/proc");
  ASSERT_FALSE(proc);
  EXPECT_EQ(platform::message_with_code(proc.error()), "the file system (type 0x9fa0) keeps no change fence");
  EXPECT_EQ(change_fence_now([] { return std::int64_t{1700000000}; }), 1699999999);
  EXPECT_LE(change_fence_now({}), system_clock_seconds());
}

TEST(ChangeFence, NothingNewAndNothingUnknownIsUnchanged) {
  Guarded guarded;
  EXPECT_EQ(guarded.scan().value(), FenceVerdict::unchanged);
  // Whatever lies beside the guarded trees and the file's folder is not looked at.
  guarded.tmp.write("data/elsewhere/new.txt", "x");
  guarded.tmp.write("data/volumes/other/new.txt", "x");
  EXPECT_EQ(guarded.scan().value(), FenceVerdict::unchanged);
}

TEST(ChangeFence, ChangesAtOrAfterThePositionAreSeenInEveryGuardedPlace) {
  Guarded guarded;
  EXPECT_EQ(guarded.scan(0).value(), FenceVerdict::changed);
  struct stat st {};
  ASSERT_EQ(::lstat((guarded.tmp / "data/runtimes/rt-1/payload/run.py").c_str(), &st), 0);
  // Every entry was made in this second or the one before: a position two seconds on sees none.
  EXPECT_EQ(guarded.scan(st.st_ctim.tv_sec + 2).value(), FenceVerdict::unchanged);
  EXPECT_EQ(guarded.scan(st.st_ctim.tv_sec).value(), FenceVerdict::changed);
}

TEST(ChangeFence, AnUnknownFolderALinkAMissingRootOrAnotherImageIsAChange) {
  {
    Guarded guarded;
    fs::create_directory(guarded.tmp / "data/runtimes/rt-1/new");
    EXPECT_EQ(guarded.scan().value(), FenceVerdict::changed);
  }
  {
    Guarded guarded;
    fs::create_symlink("/etc", guarded.tmp / "data/runtime-store/objects/link");
    EXPECT_EQ(guarded.scan().value(), FenceVerdict::changed);
  }
  {
    Guarded guarded;
    fs::remove_all(guarded.tmp / "data/runtimes");
    EXPECT_EQ(guarded.scan().value(), FenceVerdict::changed);
  }
  {
    Guarded guarded;
    fs::rename(guarded.tmp / "data/runtimes", guarded.tmp / "data/moved");
    fs::create_directory_symlink(guarded.tmp / "data/moved", guarded.tmp / "data/runtimes");
    EXPECT_EQ(guarded.scan().value(), FenceVerdict::changed);
  }
  {
    Guarded guarded;
    fs::copy_file(guarded.tmp / "data/volumes/v1/image.img", guarded.tmp / "copy.img");
    fs::rename(guarded.tmp / "copy.img", guarded.tmp / "data/volumes/v1/image.img");
    EXPECT_EQ(guarded.scan().value(), FenceVerdict::changed);
  }
  {
    Guarded guarded;
    fs::remove(guarded.tmp / "data/volumes/v1/image.img");
    EXPECT_EQ(guarded.scan().value(), FenceVerdict::changed);
  }
}

TEST(ChangeFence, AFolderMountedOverAGuardedOneIsAChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounting a tmpfs in a private mount namespace";
  if (!test::PrivateTmpfs::available()) GTEST_SKIP() << "needs a mount namespace of its own";
  Guarded guarded;
  test::PrivateTmpfs mounted(guarded.tmp / "data/runtimes/rt-1/payload");
  ASSERT_TRUE(mounted.mounted());
  EXPECT_EQ(guarded.scan().value(), FenceVerdict::changed);
}

TEST(ChangeFence, AScanStopsAtItsBoundOfExaminedEntries) {
  Guarded guarded;
  // Two roots, their five entries, the file's folder, the file and its two entries: 11.
  EXPECT_EQ(guarded.scan(kLater, 11).value(), FenceVerdict::unchanged);
  EXPECT_EQ(guarded.scan(kLater, 10).value(), FenceVerdict::over_limit);
}

}  // namespace
}  // namespace qor::platform
