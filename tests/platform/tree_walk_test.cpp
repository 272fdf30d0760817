#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/dirs.hpp"
#include "platform/files/tree_walk.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::platform;
using qor::test::TempDir;

TEST(TreeWalk, VisitsDepthFirstInNameOrderWithoutEnteringLinks) {
  TempDir tmp;
  tmp.write("tree/b/z", "");
  tmp.write("tree/b/a/deep", "");
  tmp.write("tree/a", "");
  tmp.write("tree/c", "");
  tmp.write("outside/secret", "");
  fs::create_directory_symlink(tmp / "outside", tmp / "tree/b/link");
  ASSERT_EQ(::mkfifo((tmp / "tree/fifo").c_str(), 0600), 0);

  auto dir = open_dir(tmp / "tree");
  ASSERT_TRUE(dir);
  std::vector<std::string> seen;
  ASSERT_TRUE(walk_tree(dir->get(), [&](const TreeEntry& entry) -> qor::Status {
    std::string kind = entry.info.redirected() ? "@" : entry.info.is_directory() ? "/" : entry.info.is_regular() ? "" : "|";
    seen.push_back(entry.rel + kind);
    EXPECT_EQ(entry.rel.substr(entry.rel.size() - entry.name.size()), entry.name);
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b/", "b/a/", "b/a/deep", "b/link@", "b/z", "c", "fifo|"}));

  // The visitor's error ends the walk at once.
  int visits = 0;
  auto stopped = walk_tree(dir->get(), [&](const TreeEntry&) -> qor::Status {
    ++visits;
    return qor::fail("stop");
  });
  EXPECT_EQ(stopped.error().message, "stop");
  EXPECT_EQ(visits, 1);

  // A flush of the tree refuses the link and the FIFO rather than follow or open them.
  EXPECT_EQ(sync_tree(dir->get()).error().message, kRedirectedOrUnsafe);
  fs::remove(tmp / "tree/b/link");
  fs::remove(tmp / "tree/fifo");
  EXPECT_TRUE(sync_tree(dir->get()));
}

}  // namespace
