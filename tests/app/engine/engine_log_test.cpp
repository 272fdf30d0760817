/*
 * Checks the engine's log file on disk: where it lives, how older logs are kept, and who may write
 * to it. The tests build real files under a temporary folder, call the log functions with the
 * fixture's folders and read the result back. Rotation frees the name backend.log and returns that
 * path, which opening then creates or empties. Lines added by path share the file with the
 * engine's own open descriptor, so both must write at its end.
 */
#include "app/engine/engine_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace qor::app::engine {
namespace {
namespace fs = std::filesystem;

class EngineLogTest : public ::testing::Test {
 protected:
  EngineFolders folders() const { return {tmp_ / "local", tmp_ / "tmp"}; }
  fs::path logs() const { return tmp_ / "local" / "logs"; }
  test::TempDir tmp_;
};

TEST_F(EngineLogTest, FolderIsCreatedPrivate) {
  auto folder = backend_log_folder(folders());
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, logs());
  struct stat st{};
  ASSERT_EQ(::stat(logs().c_str(), &st), 0);
  // The whole set of permission bits is compared, so group or other access, or a set-user-ID or
  // sticky bit, fails the test.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(EngineLogTest, RotationKeepsFiveGenerations) {
  fs::create_directories(tmp_ / "tmp");
  tmp_.write("tmp/qorvane-backend.log", "legacy");
  tmp_.write("local/logs/backend.log", "current");
  for (int n = 1; n <= 5; ++n) tmp_.write("local/logs/backend.log." + std::to_string(n), "old" + std::to_string(n));

  auto current = rotate_backend_log(folders());
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(*current, logs() / "backend.log");
  // Rotation returns the path but leaves no file there; the opening step creates it.
  EXPECT_FALSE(fs::exists(*current));
  EXPECT_EQ(test::read_file(logs() / "backend.log.1"), "current");
  for (int n = 2; n <= 5; ++n) {
    // Each old log moves up one place: .5 now holds "old4", and the former "old5" is gone because
    // .5 is the last place.
    EXPECT_EQ(test::read_file(logs() / ("backend.log." + std::to_string(n))), "old" + std::to_string(n - 1));
  }
  EXPECT_FALSE(fs::exists(logs() / "backend.log.6"));
  EXPECT_FALSE(fs::exists(tmp_ / "tmp" / "qorvane-backend.log"));
}

TEST_F(EngineLogTest, RotationWithGapsShiftsWhatExists) {
  tmp_.write("local/logs/backend.log.2", "two");
  auto current = rotate_backend_log(folders());
  ASSERT_TRUE(current) << current.error().message;
  // A gap does not stop the shift: .2 becomes .3 although backend.log and .1 are absent, and no
  // empty file fills the hole.
  EXPECT_EQ(test::read_file(logs() / "backend.log.3"), "two");
  EXPECT_FALSE(fs::exists(logs() / "backend.log.2"));
  EXPECT_FALSE(fs::exists(logs() / "backend.log.1"));
}

TEST_F(EngineLogTest, OpenTruncatesAndRefusesLinks) {
  auto path = tmp_.write("local/logs/backend.log", "stale");
  auto fd = open_backend_log(path);
  ASSERT_TRUE(fd) << fd.error().message;
  // Without truncation, these three bytes over "stale" would leave "newle".
  ASSERT_EQ(::write(fd->get(), "new", 3), 3);
  EXPECT_EQ(test::read_file(path), "new");

  fs::remove(path);
  auto target = tmp_.write("target", "keep");
  fs::create_symlink(target, path);
  auto refused = open_backend_log(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Could not open the backend log: ")) << refused.error().message;
  EXPECT_EQ(test::read_file(target), "keep");
}

TEST_F(EngineLogTest, AddedLinesLandAfterTheEnginesOutputAndNeverFollowALink) {
  // No log yet: the line makes one, owner-only.
  ASSERT_TRUE(append_backend_log_line(folders(), "first"));
  EXPECT_EQ(test::read_file(logs() / "backend.log"), "first\n");
  struct stat st{};
  ASSERT_EQ(::stat((logs() / "backend.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The engine writes through the launch's descriptor; an added line goes after it, and the
  // engine's later output after that, overwriting nothing.
  auto engine = open_backend_log(logs() / "backend.log");
  ASSERT_TRUE(engine) << engine.error().message;
  ASSERT_EQ(::write(engine->get(), "engine up\n", 10), 10);
  ASSERT_TRUE(append_backend_log_line(folders(), "[start-up] failed"));
  // The engine's descriptor has written 10 bytes itself, but the added line took the file to 28.
  // Writing at its own offset would overwrite that line, so this passes only if the descriptor
  // appends.
  ASSERT_EQ(::write(engine->get(), "engine down\n", 12), 12);
  EXPECT_EQ(test::read_file(logs() / "backend.log"), "engine up\n[start-up] failed\nengine down\n");

  fs::remove(logs() / "backend.log");
  auto target = tmp_.write("target", "keep");
  fs::create_symlink(target, logs() / "backend.log");
  auto refused = append_backend_log_line(folders(), "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Could not open the backend log: ")) << refused.error().message;
  EXPECT_EQ(test::read_file(target), "keep");
  // The temporary folder is no substitute: without a local folder the line is refused.
  EXPECT_FALSE(append_backend_log_line({std::nullopt, tmp_.path()}, "x"));
}

TEST_F(EngineLogTest, FailsWithoutALocalDataFolder) {
  EngineFolders none{std::nullopt, tmp_.path()};
  auto folder = backend_log_folder(none);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Local application data is unavailable for backend logs");
  EXPECT_EQ(rotate_backend_log(none).error().message, "Local application data is unavailable for backend logs");
}

}  // namespace
}  // namespace qor::app::engine
