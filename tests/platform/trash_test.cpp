/*
 * Moves files, folders and links out of a temporary home and checks both halves of a trashed item:
 * the item under files/ and its .trashinfo record under info/. The tests pass the home trash and
 * the item's path to move_to_trash, then compare the returned paths with what is on disk. Two
 * tests mount a private tmpfs, one to get a second file system and one to get an item that cannot
 * be moved, and skip where that is not available.
 */
#include "platform/desktop/trash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>


#include "platform/layout.hpp"
#include "support/private_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qor::platform::move_to_trash;
using qor::test::TempDir;

// A temporary home whose Trash the layout names, so no test reaches the real one.
struct Home {
  TempDir tmp;
  // Built from tmp's path, so tmp must stay declared before it: members are initialised in the
  // order of their declaration.
  fs::path trash = qor::platform::layout_from_env({{"HOME", tmp.path().string()}}, "").value().home_trash;
};

// Whether record is the .trashinfo text for encoded_path, at any deletion time.
bool is_record_for(const std::string& record, const std::string& encoded_path) {
  const std::string head = "[Trash Info]\nPath=" + encoded_path + "\nDeletionDate=";
  // A 'd' stands for any digit and every other character for itself, LF included. The exact size
  // check below keeps the loop's index within the record.
  const std::string shape = "dddd-dd-ddTdd:dd:dd\n";
  if (record.size() != head.size() + shape.size() || record.compare(0, head.size(), head) != 0) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char c = record[head.size() + i];
    // Reads as: where a digit is due, fail unless it is one; elsewhere, fail unless the characters
    // are equal. The cast is needed because isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

TEST(Trash, FolderLandsInHomeTrashWithItsRecord) {
  Home home;
  home.tmp.write("work/model dir/weights.bin", "w");
  const fs::path item = home.tmp / "work/model dir";

  auto trashed = move_to_trash(home.trash, item);
  ASSERT_TRUE(trashed) << trashed.error().message;
  // The layout was given HOME alone, so this is the default place below it.
  EXPECT_EQ(home.trash, home.tmp / ".local/share/Trash");
  EXPECT_EQ(trashed->trash_dir, home.trash);
  EXPECT_EQ(trashed->files_path, home.trash / "files/model dir");
  EXPECT_EQ(trashed->info_path, home.trash / "info/model dir.trashinfo");
  EXPECT_FALSE(fs::exists(item));
  EXPECT_EQ(qor::test::read_file(home.trash / "files/model dir/weights.bin"), "w");
  std::string record = qor::test::read_file(trashed->info_path);
  EXPECT_TRUE(is_record_for(record, qor::platform::percent_encode_path(item.string()))) << record;
  // The check above uses the library's own encoder, so the expected encoding is also spelled out
  // by hand here. The LF pins the end of the Path line.
  EXPECT_NE(record.find("/model%20dir\n"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(home.trash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Trash, SameNameTwiceGetsANumberedName) {
  Home home;
  home.tmp.write("a/report.txt", "first");
  home.tmp.write("b/report.txt", "second");
  ASSERT_TRUE(move_to_trash(home.trash, home.tmp / "a/report.txt"));
  auto second = move_to_trash(home.trash, home.tmp / "b/report.txt");
  ASSERT_TRUE(second);
  // Numbering starts at 2 and goes after the extension; the record adds its own suffix after the
  // number.
  EXPECT_EQ(second->files_path, home.trash / "files/report.txt.2");
  EXPECT_EQ(second->info_path, home.trash / "info/report.txt.2.trashinfo");
  EXPECT_EQ(qor::test::read_file(second->files_path), "second");
  EXPECT_NE(qor::test::read_file(second->info_path).find("/b/report.txt\n"), std::string::npos);

  // A name left in files/ without its record is not overwritten either.
  home.tmp.write(".local/share/Trash/files/orphan", "old");
  home.tmp.write("c/orphan", "new");
  auto third = move_to_trash(home.trash, home.tmp / "c/orphan");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->files_path, home.trash / "files/orphan.2");
  // The name that was taken must gain no record, or the old file would appear to come from the new
  // item's path.
  EXPECT_FALSE(fs::exists(home.trash / "info/orphan.trashinfo"));
  EXPECT_EQ(qor::test::read_file(home.trash / "files/orphan"), "old");
}

TEST(Trash, MovesALinkItselfAndRefusesWhatIsNotThere) {
  Home home;
  home.tmp.write("target/keep", "k");
  fs::create_directory_symlink(home.tmp / "target", home.tmp / "link");
  auto trashed = move_to_trash(home.trash, home.tmp / "link");
  ASSERT_TRUE(trashed);
  EXPECT_TRUE(fs::is_symlink(trashed->files_path));
  // The folder behind the link keeps its content, as only the link was moved.
  EXPECT_EQ(qor::test::read_file(home.tmp / "target/keep"), "k");

  auto missing = move_to_trash(home.trash, home.tmp / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_FALSE(fs::exists(home.trash / "info/nothing.trashinfo"));
  EXPECT_EQ(move_to_trash(home.trash, "relative/item").error().code, EINVAL);
}

TEST(Trash, OtherFileSystemUsesTheTrashAtItsTop) {
  if (!qor::test::PrivateTmpfs::available()) GTEST_SKIP() << "no private mount namespace here";
  Home home;
  qor::test::PrivateTmpfs disk(home.tmp / "disk");
  ASSERT_TRUE(disk.mounted());
  home.tmp.write("disk/projects/old", "o");

  auto trashed = move_to_trash(home.trash, home.tmp / "disk/projects/old");
  ASSERT_TRUE(trashed) << trashed.error().message;
  // A rename cannot leave its file system, so the trash is made at the top of the mount, named
  // after the user id.
  const fs::path top_trash = home.tmp / "disk" / (".Trash-" + std::to_string(::geteuid()));
  EXPECT_EQ(trashed->trash_dir, top_trash);
  EXPECT_EQ(qor::test::read_file(top_trash / "files/old"), "o");
  // The path is passed as it stands, which holds as long as the temporary folder's path has no
  // characters that need encoding.
  EXPECT_TRUE(is_record_for(qor::test::read_file(top_trash / "info/old.trashinfo"),
                            (home.tmp / "disk/projects/old").string()));
  // The home trash is not even created when it is not used.
  EXPECT_FALSE(fs::exists(home.trash));
  struct stat st {};
  ASSERT_EQ(::stat(top_trash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Trash, AFailedMoveKeepsTheItemAndDropsItsRecord) {
  if (!qor::test::PrivateTmpfs::available()) GTEST_SKIP() << "no private mount namespace here";
  Home home;
  // A mount point cannot be renamed: the move fails after the record was written.
  qor::test::PrivateTmpfs busy(home.tmp / "busy");
  ASSERT_TRUE(busy.mounted());
  home.tmp.write("busy/data", "d");
  auto trashed = move_to_trash(home.trash, home.tmp / "busy");
  ASSERT_FALSE(trashed);
  EXPECT_EQ(qor::test::read_file(home.tmp / "busy/data"), "d");
  // is_empty throws for a folder that does not exist, so this also requires both folders to have
  // been made.
  EXPECT_TRUE(fs::is_empty(home.trash / "info"));
  EXPECT_TRUE(fs::is_empty(home.trash / "files"));
}

TEST(Trash, PathsArePercentEncoded) {
  // Encoding works byte by byte: the two bytes of the accented letter become %C3%A9. Slashes stay,
  // while a percent sign itself becomes %25.
  const std::pair<std::string, std::string> cases[] = {
      {"/plain/A-z_0.9~", "/plain/A-z_0.9~"},
      {"/with space/100%", "/with%20space/100%25"},
      {"/caf\xc3\xa9/#?&=+", "/caf%C3%A9/%23%3F%26%3D%2B"},
      {"/new\nline", "/new%0Aline"},
  };
  for (const auto& [path, encoded] : cases) EXPECT_EQ(qor::platform::percent_encode_path(path), encoded);
  EXPECT_TRUE(is_record_for(qor::platform::trash_info_text("/a b", 0), "/a%20b"));
}

}  // namespace
