/*
 * Walks small trees made in temporary folders and compares the events, in order, with lists
 * written by hand. A walk advances with next(), after which entry() describes the current event;
 * events_of runs this loop to the end or the first failure and renders each event through line_of.
 * Its callback runs between two steps, which lets tests remove or swap entries while the walk is
 * under way. The tests cover the orders, the refusals, lazy looks and how many folders are open at
 * once.
 */
#include "platform/files/tree_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/dirs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::platform;
using qor::test::TempDir;

// What a walk gave, one line an event: "<" for a turn, ">" for a leave, then the path, then "/"
// for a folder, "@" for a link or mount point, "|" for a special file.
std::string line_of(const TreeEntry& entry) {
  const std::string lead = entry.event == WalkEvent::turn ? "<" : entry.event == WalkEvent::leave ? ">" : "";
  const FileInfo& info = entry.info;
  // redirected() is asked first, so that a mount point, itself a folder, shows as "@" and not as
  // "/".
  const char* kind = info.redirected() ? "@" : info.is_directory() ? "/" : info.is_regular() ? "" : "|";
  // The root has an empty path, so its turn reads "</" and its leave ">/".
  return lead + std::string(entry.rel) + kind;
}

// Every event of a walk; a failure ends the list with "! <step> <path>".
std::vector<std::string> events_of(qor::Result<TreeWalk> walk,
                                   const std::function<void(const TreeEntry&)>& also = {}) {
  std::vector<std::string> seen;
  if (!walk) return {"! open " + walk.error().message};
  for (;;) {
    // Three outcomes: an error, false at the end of the walk, or true with a new entry to read.
    auto more = walk->next();
    if (!more) {
      // Indexed by the numeric value of the failed step, so the order here must follow the order
      // of those values.
      const char* steps[] = {"list", "look", "refuse", "open"};
      seen.push_back("! " + std::string(steps[static_cast<int>(walk->failure().step)]) + " " + walk->failure().rel);
      return seen;
    }
    if (!*more) return seen;
    seen.push_back(line_of(walk->entry()));
    if (also) also(walk->entry());
  }
}

// The tree most tests walk: files a and c, a FIFO, and folder b with a subfolder, a file and a
// link that leads outside. Names are created out of order, so the sorted results do not just
// repeat the order of creation.
struct Tree {
  Tree() {
    tmp.write("tree/b/z", "");
    tmp.write("tree/b/a/deep", "");
    tmp.write("tree/a", "");
    tmp.write("tree/c", "");
    tmp.write("outside/secret", "");
    fs::create_directory_symlink(tmp / "outside", tmp / "tree/b/link");
    EXPECT_EQ(::mkfifo((tmp / "tree/fifo").c_str(), 0600), 0);
    parent = std::move(open_dir(tmp.path())).value();
    root = std::move(open_dir(tmp / "tree")).value();
  }
  // Declared first and so destroyed last: the two descriptors are closed before the folder is
  // removed.
  TempDir tmp;
  UniqueFd parent;
  UniqueFd root;
};

TEST(TreeWalk, VisitsDepthFirstInNameOrderWithoutEnteringLinks) {
  Tree tree;
  std::vector<std::string> seen;
  ASSERT_TRUE(walk_tree(tree.root.get(), [&](const TreeEntry& entry) -> qor::Status {
    seen.push_back(line_of(entry));
    // The path ends in the entry's name: for "b/a/deep" it is 8 long and the name 4, so the part
    // from position 4 is "deep".
    EXPECT_EQ(entry.rel.substr(entry.rel.size() - entry.name.size()), entry.name);
    return {};
  }));
  // A folder comes before its content, and the link is listed with nothing from the folder it
  // points to.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b/", "b/a/", "b/a/deep", "b/link@", "b/z", "c", "fifo|"}));

  // The visitor's error ends the walk at once.
  int visits = 0;
  auto stopped = walk_tree(tree.root.get(), [&](const TreeEntry&) -> qor::Status {
    ++visits;
    return qor::fail("stop");
  });
  EXPECT_EQ(stopped.error().message, "stop");
  EXPECT_EQ(visits, 1);

  // A flush of the tree refuses the link and the FIFO rather than follow or open them.
  EXPECT_EQ(sync_tree(tree.root.get()).error().message, kRedirectedOrUnsafe);
  fs::remove(tree.tmp / "tree/b/link");
  fs::remove(tree.tmp / "tree/fifo");
  EXPECT_TRUE(sync_tree(tree.root.get()));
}

TEST(TreeWalk, EachOrderGivesEveryEntryOnceWhereItsRulesSay) {
  Tree tree;
  // Folder by folder: a folder's entries, then the folders found there, the last found first.
  EXPECT_EQ(events_of(TreeWalk::open(tree.root.get(), WalkFlags::by_folder | WalkFlags::turns)),
            (std::vector<std::string>{"</", "a", "b/", "c", "fifo|", "<b/", "b/a/", "b/link@", "b/z", "<b/a/",
                                      "b/a/deep"}));
  // Post-order: each folder again once everything below it was given, the root last when the walk
  // was opened by its name.
  std::vector<int> leave_folders;
  EXPECT_EQ(events_of(TreeWalk::open_at(tree.parent.get(), "tree", WalkFlags::post_order),
                      [&](const TreeEntry& entry) {
                        // Three folders are left: b/a, b and the root. The root's leave carries
                        // the parent descriptor given to open_at, as that is the folder its name
                        // lies in.
                        if (entry.event == WalkEvent::leave) leave_folders.push_back(entry.folder);
                      }),
            (std::vector<std::string>{"a", "b/", "b/a/", "b/a/deep", ">b/a/", "b/link@", "b/z", ">b/", "c", "fifo|",
                                      ">/"}));
  ASSERT_EQ(leave_folders.size(), 3u);
  EXPECT_EQ(leave_folders.back(), tree.parent.get());
}

TEST(TreeWalk, RefusalsEndTheWalkAtTheEntryTheyMeet) {
  struct Case {
    const char* name;
    WalkFlags flags;
    std::string last;
  };
  for (const Case& c : {Case{"links", WalkFlags::refuse_links, "! refuse b/link"},
                        Case{"special files", WalkFlags::refuse_special, "! refuse fifo"},
                        Case{"a root that is a link", WalkFlags::none, "! open redirected or unsafe"}}) {
    SCOPED_TRACE(c.name);
    Tree tree;
    // Placed beside the tree, not in it, so the other two cases do not meet this link.
    fs::create_directory_symlink(tree.tmp / "tree", tree.tmp / "link-to-tree");
    // The case without flags is the one whose root is the link; it fails on opening, before any
    // event.
    const char* root = c.flags == WalkFlags::none ? "link-to-tree" : "tree";
    auto seen = events_of(TreeWalk::open_at(tree.parent.get(), root, c.flags | WalkFlags::by_folder));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.last);
  }
}

TEST(TreeWalk, LazyLooksLeaveFilesUnlookedUntilAskedAndVanishedEntriesEndTheWalkUnlessPassedOver) {
  Tree tree;
  auto walk = TreeWalk::open(tree.root.get(), WalkFlags::lazy);
  ASSERT_TRUE(walk);
  // The file was empty when the tree was made. Rewritten once the walk is open, it must show 4
  // bytes when looked at below.
  tree.tmp.write("tree/a", "four");
  struct stat b {};
  ASSERT_EQ(::lstat((tree.tmp / "tree/b").c_str(), &b), 0);
  for (;;) {
    auto more = walk->next();
    ASSERT_TRUE(more) << more.error().message;
    if (!*more) break;
    const TreeEntry& entry = walk->entry();
    if (entry.rel == "a") {
      EXPECT_FALSE(entry.looked);
      // The kind is known before any look at the file; its size is checked only after look().
      EXPECT_TRUE(entry.info.is_regular());
      ASSERT_TRUE(walk->look());
      EXPECT_EQ(walk->entry().info.size, 4u);
    }
    if (entry.rel == "b") {
      EXPECT_TRUE(entry.looked);  // folders are looked at, to be entered
      EXPECT_EQ(entry.info.id.ino, b.st_ino);
    }
    if (entry.rel == "b/link") {
      EXPECT_EQ(entry.info.kind, FileKind::symlink);
    }
  }

  // An entry removed after its folder was listed.
  auto remove_c = [&](const TreeEntry& entry) {
    // a is given before c, when the folder's names have already been listed, so the walk still
    // expects c and finds it gone.
    if (entry.rel == "a") {
      fs::remove(tree.tmp / "tree/c");
    }
  };
  auto seen = events_of(TreeWalk::open(tree.root.get()), remove_c);
  EXPECT_EQ(seen.back(), "! look c");
  tree.tmp.write("tree/c", "");
  seen = events_of(TreeWalk::open(tree.root.get(), WalkFlags::skip_vanished), remove_c);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b/", "b/a/", "b/a/deep", "b/link@", "b/z", "fifo|"}));
}

TEST(TreeWalk, AWideTreeKeepsFewFoldersOpenAndReopensOnlyTheFolderItFound) {
  TempDir tmp;
  constexpr int kFolders = 200;
  char name[16];
  for (int i = 0; i < kFolders; ++i) {
    // Zero-padded, so that name order and number order agree: f000 comes first and f199 last.
    std::snprintf(name, sizeof name, "f%03d", i);
    tmp.write(std::string("tree/") + name + "/file", "");
  }
  tmp.write("tree/zz", "");
  auto open_fds = [] {
    // The iterator's own descriptor is counted too, but equally in both counts, so it drops out of
    // the difference.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  auto root = open_dir(tmp / "tree");
  ASSERT_TRUE(root);
  const auto before = open_fds();
  long most = 0;
  auto seen = events_of(TreeWalk::open(root->get(), WalkFlags::by_folder),
                        [&](const TreeEntry&) { most = std::max<long>(most, open_fds() - before); });
  // 200 folders, the 200 files in them and zz make 401 events.
  EXPECT_EQ(seen.size(), 2u * kFolders + 1);
  EXPECT_EQ(seen.front(), "f000/");
  // Folders found last are walked first, from f199 down, so the file in f000 ends the walk.
  EXPECT_EQ(seen.back(), "f000/file");
  EXPECT_LT(most, kFolders / 2);

  // The last folder found waits closed; replaced before its turn, it is not walked.
  auto swap_last = [&](const TreeEntry& entry) {
    // zz sorts after every folder, so the swap happens when f199 has been found but not yet
    // entered. The new folder has the same name but is another one, and the walk must notice that.
    if (entry.rel != "zz") return;
    fs::rename(tmp / "tree/f199", tmp / "elsewhere");
    fs::create_directory(tmp / "tree/f199");
  };
  seen = events_of(TreeWalk::open(root->get(), WalkFlags::by_folder), swap_last);
  EXPECT_EQ(seen.back(), "! open f199");
}

}  // namespace
