/*
 * Checks in temporary folders that write_text_file replaces a file's whole content and refuses
 * links and FIFOs, and that rename_file replaces its target within one file system and otherwise
 * reports the system's error code with the source kept.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files/text_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qor::platform::rename_file;
using qor::platform::write_text_file;
using qor::test::read_file;
using qor::test::TempDir;

TEST(ModelRecordsFiles, WriteTextFileLeavesExactlyTheNewText) {
  TempDir dir;
  const fs::path file = dir / "pack-definition.json";
  ASSERT_TRUE(write_text_file(file, "a much longer first text"));
  // Shorter than the first text, so a tail left over from it would show.
  ASSERT_TRUE(write_text_file(file, "{}"));
  EXPECT_EQ(read_file(file), "{}");
  ASSERT_TRUE(write_text_file(file, ""));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(ModelRecordsFiles, WriteTextFileNeverFollowsALinkOrOpensAFifo) {
  TempDir dir;
  dir.write("target", "kept");
  fs::create_symlink(dir / "target", dir / "link");
  auto through_link = write_text_file(dir / "link", "x");
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(qor::platform::unsafe(through_link.error()));
  EXPECT_EQ(read_file(dir / "target"), "kept");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // No one reads this FIFO, so a plain blocking open for writing would hang the test instead of
  // failing.
  auto fifo = write_text_file(dir / "fifo", "x");
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(qor::platform::unsafe(fifo.error()));
}

TEST(ModelRecordsFiles, RenameFileReplacesTheTargetAndKeepsTheSourceOnFailure) {
  TempDir dir;
  dir.write("a.partial", "new");
  dir.write("a", "old");
  ASSERT_TRUE(rename_file(dir / "a.partial", dir / "a"));
  EXPECT_EQ(read_file(dir / "a"), "new");
  EXPECT_FALSE(fs::exists(dir / "a.partial"));

  EXPECT_EQ(rename_file(dir / "missing", dir / "a").error().code, ENOENT);
  fs::create_directory(dir / "folder");
  dir.write("b", "b");
  // A file cannot be renamed over a folder; the source must still be there afterwards.
  EXPECT_EQ(rename_file(dir / "b", dir / "folder").error().code, EISDIR);
  EXPECT_EQ(read_file(dir / "b"), "b");
}

TEST(ModelRecordsFiles, RenameFileDoesNotCrossFileSystems) {
  TempDir dir;
  dir.write("a", "a");
  struct stat here {}, shm {};
  // Equal device numbers would mean one file system, where the rename succeeds and proves nothing.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "needs a writable /dev/shm on another file system than the temporary folder";
  }
  // The process id keeps test runs at the same time apart in this shared folder.
  const fs::path other = fs::path("/dev/shm") / ("qor-rename-" + std::to_string(::getpid()));
  auto moved = rename_file(dir / "a", other);
  // Cleans up before the assertions, which may return early; removing a path that does not exist
  // is no error.
  fs::remove(other);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, EXDEV);
  EXPECT_EQ(read_file(dir / "a"), "a");
}

}  // namespace
