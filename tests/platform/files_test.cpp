/*
 * Exercises the file layer on real entries in a temporary folder: looking at, opening, listing,
 * creating, renaming, publishing, locking and removing them. Most calls take an open folder
 * descriptor and a name or path relative to it, which the Root fixture supplies. Two kinds of
 * failure are told apart throughout: system errors, checked by errno value, and hazards such as
 * links, mount points and special files, checked by kind. Where a call must refuse, the tests
 * often also check that nothing was made, changed or lost on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "platform/files/dir_cache.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/files.hpp"
#include "platform/files/publish.hpp"
#include "support/temp_dir.hpp"
#include "support/private_mount.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::platform;
using qor::test::TempDir;

// A temporary root with its folder open, the anchor every call below works from.
struct Root {
  // The order of these two members matters: fd opens tmp's path, so tmp must be built first.
  // Destruction runs in reverse, closing the descriptor before the folder object goes away.
  TempDir tmp;
  UniqueFd fd = std::move(open_dir(tmp.path())).value();
  int get() const { return fd.get(); }
  fs::path operator/(std::string_view rel) const { return tmp / rel; }
};

// prefix followed by exactly six characters of A-Z, a-z, 0-9.
bool has_random_suffix(const std::string& name, const std::string& prefix) {
  // The length is checked first, so the loop below sees exactly six characters. For "install-",
  // which has 8, only a name of 14 can pass.
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    // isalnum is undefined for negative values other than EOF, which a plain char above 0x7F may
    // be.
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports on the entry itself, so a link's own mode is returned, not its target's.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so a stray special bit would fail a comparison with 0700.
  return st.st_mode & 07777;
}

// Makes one entry of each kind, then looks at each both through the open folder and by full path.
// The two routes must agree on the identity.
TEST(FileInfo, DescribesEntriesWithoutFollowingThem) {
  Root root;
  root.tmp.write("file", "abc");
  fs::create_directory(root / "dir");
  fs::create_directory_symlink("dir", root / "dir-link");
  fs::create_symlink("nowhere", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  root.tmp.write("ro", "x");
  fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::group_read);
  {
    UniqueFd sparse(::open((root / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Growing the file to 1 MiB without writing any data leaves a hole, which is what makes it
    // sparse.
    ASSERT_EQ(::ftruncate(sparse.get(), 1 << 20), 0);
  }

  struct Case {
    const char* name;
    FileKind kind;
    bool sparse;
    bool read_only;
    Hazard hazard;
  };
  // The two links give the same result although one leads to a folder and the other nowhere: the
  // target plays no part. Being read-only is reported but is not a hazard.
  const Case cases[] = {
      {"file", FileKind::regular, false, false, Hazard::none},
      {"dir", FileKind::directory, false, false, Hazard::none},
      {"dir-link", FileKind::symlink, false, false, Hazard::redirected},
      {"dangling", FileKind::symlink, false, false, Hazard::redirected},
      {"fifo", FileKind::special, false, false, Hazard::special},
      {"ro", FileKind::regular, false, true, Hazard::none},
      {"sparse", FileKind::regular, true, false, Hazard::sparse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = stat_at(root.get(), c.name);  // a FIFO must not hang this
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->kind, c.kind);
    EXPECT_EQ(info->sparse, c.sparse);
    EXPECT_EQ(info->read_only, c.read_only);
    EXPECT_FALSE(info->mount_point);
    EXPECT_EQ(storage_hazard(*info), c.hazard);
    auto by_path = stat_path(root / c.name);
    ASSERT_TRUE(by_path);
    EXPECT_EQ(by_path->id, info->id);
  }
  EXPECT_EQ(stat_at(root.get(), "file")->size, 3u);

  auto missing = stat_at(root.get(), "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().kind<OsErrorKind>(), OsErrorKind::system);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  // A name must be one plain component. Empty, dot, dot-dot and anything with a slash are rejected
  // with EINVAL, so a name cannot lead out of the folder it is looked up in.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(stat_at(root.get(), bad).error().code, EINVAL) << bad;
}

TEST(FileInfo, HardLinksShareOneIdentityAndCountAsExtraLinks) {
  Root root;
  root.tmp.write("object", "payload");
  ASSERT_TRUE(link_at(root.get(), "object", root.get(), "deployed"));
  auto a = stat_at(root.get(), "object");
  auto b = stat_at(root.get(), "deployed");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->link_count, 2u);
  EXPECT_EQ(storage_hazard(*a), Hazard::extra_links);
  // The same entry with the same two links is no hazard once the caller says that sharing is
  // expected.
  EXPECT_EQ(storage_hazard(*a, Links::shared), Hazard::none);
  // A link at the source is linked itself, not its target.
  fs::create_symlink("object", root / "sym");
  ASSERT_TRUE(link_at(root.get(), "sym", root.get(), "sym2"));
  EXPECT_EQ(stat_at(root.get(), "sym2")->kind, FileKind::symlink);
  // Linking does not replace an existing name, even one that already leads to the same inode.
  EXPECT_TRUE(link_at(root.get(), "object", root.get(), "deployed").error().exists());
}

TEST(Dirs, SymlinkedFolderIsReportedRedirected) {
  Root root;
  fs::create_directories(root / "real/sub");
  fs::create_directory_symlink("real", root / "link");

  // The link is the first component here, not the last, so the walk has to check each step and not
  // just where it ends.
  auto walked = walk_dir(root.get(), "link/sub");
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind<Hazard>(), Hazard::redirected);
  // Code 0 marks a refusal by the walk itself. A failed system call carries an errno instead, like
  // the ones further down.
  EXPECT_EQ(walked.error().code, 0);
  EXPECT_EQ(walked.error().message, "redirected or unsafe");
  EXPECT_EQ(open_dir_nofollow(root / "link").error().kind<Hazard>(), Hazard::redirected);
  EXPECT_TRUE(stat_path(root / "link")->redirected());

  EXPECT_TRUE(walk_dir(root.get(), "real/sub"));
  // Dot-dot is refused even where it would lead back to the same folder, and an absolute path is
  // refused because the walk starts from the given descriptor.
  EXPECT_EQ(walk_dir(root.get(), "real/../real").error().code, EINVAL);
  EXPECT_EQ(walk_dir(root.get(), "/real").error().code, EINVAL);
  EXPECT_TRUE(walk_dir(root.get(), "missing/x").error().not_found());
  root.tmp.write("plain", "x");
  EXPECT_EQ(open_dir_at(root.get(), "plain").error().code, ENOTDIR);

  // Creating through a link is refused before anything is made beyond it.
  auto made = make_dirs(root.get(), "link/new/deeper");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind<Hazard>(), Hazard::redirected);
  EXPECT_FALSE(fs::exists(root / "real/new"));
  ASSERT_TRUE(make_dirs(root.get(), "a/b/c", 0700));
  EXPECT_EQ(mode_of(root / "a/b/c"), 0700u);
  // Starts as true so that the call has to write false; an untouched flag would fail the check.
  bool created = true;
  ASSERT_TRUE(make_dir_at(root.get(), "a", 0700, &created));
  EXPECT_FALSE(created);
}

TEST(Dirs, MountPointIsReportedRedirected) {
  if (!qor::test::PrivateTmpfs::available()) GTEST_SKIP() << "no private mount namespace here";
  Root root;
  qor::test::PrivateTmpfs mount(root / "mnt");
  ASSERT_TRUE(mount.mounted());
  fs::create_directory(root / "mnt/inner");

  EXPECT_TRUE(stat_at(root.get(), "mnt")->mount_point);
  // A mounted folder is a real directory, yet it gets the same hazard as a link, because its
  // content lies on another file system than its parent's.
  EXPECT_EQ(storage_hazard(*stat_at(root.get(), "mnt")), Hazard::redirected);
  EXPECT_EQ(open_dir_at(root.get(), "mnt").error().kind<Hazard>(), Hazard::redirected);
  EXPECT_EQ(walk_dir(root.get(), "mnt/inner").error().kind<Hazard>(), Hazard::redirected);

  // Removal never crosses into another file system.
  fs::create_directory(root / "tree");
  qor::test::PrivateTmpfs nested(root / "tree/mnt");
  ASSERT_TRUE(nested.mounted());
  root.tmp.write("tree/mnt/keep", "x");
  // The removal must report the mount instead of emptying it, and the file inside must still be
  // there afterwards.
  EXPECT_EQ(remove_tree_at(root.get(), "tree").error().kind<Hazard>(), Hazard::redirected);
  EXPECT_TRUE(fs::exists(root / "tree/mnt/keep"));
}

TEST(Dirs, ListsSortedAsBytes) {
  Root root;
  // Byte order puts B (0x42) before a (0x61), a before ab as its prefix, and é (0xC3 0xA9) last. A
  // locale's order could differ from one machine to the next.
  for (const char* name : {"b", "a", "ab", "B", "\xc3\xa9"}) root.tmp.write(name, "");
  auto names = list_dir(root.get());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

TEST(Dirs, SplitsAPathWhereOpenParentDoes) {
  // Callers key opened folders by this split, so it must name the folder open_parent opens.
  struct Case {
    std::string_view path, parent, leaf;
  };
  // The edge cases: a trailing slash is dropped, so "a/b/" splits like "a/b"; a bare name has "."
  // as its parent; the root is its own parent with an empty leaf.
  for (const Case& c : {Case{"a/b/c", "a/b", "c"}, Case{"a/b/", "a", "b"}, Case{"name", ".", "name"},
                        Case{"/top", "/", "top"}, Case{"/", "/", ""}}) {
    const PathSplit split = split_last(c.path);
    EXPECT_EQ(split.parent, c.parent) << c.path;
    EXPECT_EQ(split.leaf, c.leaf) << c.path;
  }
  Root root;
  ASSERT_TRUE(make_dir_at(root.get(), "d"));
  auto parent = open_parent((root / "d/x/").native());
  ASSERT_TRUE(parent) << parent.error().message;
  EXPECT_EQ(parent->name, "x");
  // The root has no last name to hand back, so this fails, where split_last gives an empty leaf.
  EXPECT_FALSE(open_parent("/"));
}

TEST(Dirs, TemporaryFoldersAreNewAndOwnerOnly) {
  Root root;
  auto a = make_temp_dir_at(root.get(), "install-");
  auto b = make_temp_dir_at(root.get(), "install-");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(has_random_suffix(a->name, "install-")) << a->name;
  EXPECT_NE(a->name, b->name);
  EXPECT_EQ(mode_of(root / a->name), 0700u);
}

// Only the least recently used folder makes room, and it is closed then.
TEST(Dirs, AFolderCacheClosesItsLeastRecentlyUsedFolderWhenFull) {
  Root root;
  DirCache cache(2);
  // Each call opens the same folder again under a new descriptor; only the key tells the cached
  // folders apart.
  auto open = [&] { return std::move(open_dir(root.tmp.path())).value(); };
  // The cache takes over the descriptor and returns its bare number, which is good only while the
  // folder stays cached.
  const int a = cache.keep("a", open());
  const int b = cache.keep("b", open());
  // Finding a counts as a use and leaves b as the oldest. Without this lookup, c would push out a
  // instead.
  EXPECT_EQ(cache.find("a"), a);
  cache.keep("c", open());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("b"), -1);
  EXPECT_EQ(cache.find("a"), a);
  EXPECT_EQ(::fcntl(a, F_GETFD), FD_CLOEXEC);
  // c was opened before the cache closed b, so it cannot have been given b's number. The -1
  // therefore means that b is closed.
  EXPECT_EQ(::fcntl(b, F_GETFD), -1);  // closed when c came in
}

TEST(Dirs, RemovesTreesWithoutFollowingLinks) {
  Root root;
  root.tmp.write("outside/precious", "keep");
  root.tmp.write("tree/a/b/file", "x");
  root.tmp.write("tree/ro-file", "x");
  fs::permissions(root / "tree/ro-file", fs::perms::owner_read);
  fs::create_directory_symlink(root / "outside", root / "tree/a/link-to-outside");
  fs::create_symlink(root / "outside/precious", root / "tree/file-link");
  // Opening a FIFO to read it would wait for a writer, so the removal has to unlink it without
  // such an open.
  ASSERT_EQ(::mkfifo((root / "tree/a/fifo").c_str(), 0600), 0);
  fs::create_directories(root / "tree/locked/inner");
  root.tmp.write("tree/locked/inner/f", "x");
  // Without the write bit on this folder, a user other than root cannot remove inner from it until
  // the mode is changed, so the removal has to cope with that itself.
  fs::permissions(root / "tree/locked", fs::perms::owner_read | fs::perms::owner_exec);

  ASSERT_TRUE(remove_tree_at(root.get(), "tree"));
  // symlink_status does not follow links, so the check is about the name itself and not about
  // something it might lead to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
  EXPECT_EQ(qor::test::read_file(root / "outside/precious"), "keep");

  // A link as the root is removed itself.
  fs::create_directory_symlink(root / "outside", root / "root-link");
  ASSERT_TRUE(remove_tree(root / "root-link"));
  EXPECT_TRUE(fs::exists(root / "outside/precious"));
  // A missing tree is reported as not found rather than as success, so a caller that does not mind
  // has to say so.
  EXPECT_TRUE(remove_tree_at(root.get(), "gone").error().not_found());
}

TEST(Files, OpensWithoutFollowingOrBlocking) {
  Root root;
  root.tmp.write("file", "data");
  fs::create_symlink("file", root / "link");
  fs::create_directory(root / "dir");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  auto file = open_regular_at(root.get(), "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->info.size, 4u);
  EXPECT_EQ(*read_up_to(file->fd.get(), 100), "data");
  EXPECT_EQ(open_regular_at(root.get(), "link").error().kind<Hazard>(), Hazard::redirected);
  // A plain open for reading would block here, as the FIFO has no writer. The call must return and
  // name the hazard.
  EXPECT_EQ(open_regular_at(root.get(), "fifo").error().kind<Hazard>(), Hazard::special);
  EXPECT_EQ(open_regular_at(root.get(), "dir").error().code, EISDIR);
  // open_at accepts the FIFO and reports its kind; only open_regular_at insists on a regular file.
  EXPECT_EQ(open_at(root.get(), "fifo")->info.kind, FileKind::special);

  auto bounded = open_regular_at(root.get(), "file");
  // Reaching the limit is not an error: the 4 bytes are cut to 3, and the caller is not told that
  // more was there.
  EXPECT_EQ(*read_up_to(bounded->fd.get(), 3), "dat");
}

TEST(Files, AReadOfAKnownLengthStillReadsWhatTheFileHoldsNow) {
  Root root;
  const std::string big(200000, 'b');
  root.tmp.write("file", big);
  // The length a look gave, then the file as it is: the same, grown since, shrunk since.
  struct Case {
    std::uint64_t seen;
    std::size_t limit;
    std::string read;
  };
  // The seen length is only a hint and the limit is what binds. Seen 4 with limit 300000 still
  // reads all 200000 bytes, seen 250000 stops at 200000 without an error, and seen 4 with limit 7
  // gives 7 bytes, not 4.
  for (const Case& c : std::vector<Case>{{200000, 300000, big},
                                         {4, 300000, big},
                                         {0, 300000, big},
                                         {250000, 300000, big},
                                         {4, 7, big.substr(0, 7)},
                                         {200000, 100, big.substr(0, 100)}}) {
    auto file = open_regular_at(root.get(), "file");
    ASSERT_TRUE(file);
    auto read = read_up_to(file->fd.get(), c.limit, c.seen);
    ASSERT_TRUE(read) << c.seen;
    EXPECT_EQ(read->size(), c.read.size()) << c.seen << "/" << c.limit;
    EXPECT_EQ(*read, c.read) << c.seen << "/" << c.limit;
  }
  root.tmp.write("empty", "");
  auto empty = open_regular_at(root.get(), "empty");
  EXPECT_EQ(*read_up_to(empty->fd.get(), 10, 0), "");
}

TEST(Files, CreateNewNeverReusesOrFollowsAName) {
  Root root;
  root.tmp.write("taken", "old");
  fs::create_symlink(root / "target", root / "dangling");
  EXPECT_TRUE(create_new_at(root.get(), "taken").error().exists());
  // A dangling link counts as a taken name. An ordinary create would follow it and make the
  // target, which the next check rules out.
  EXPECT_TRUE(create_new_at(root.get(), "dangling").error().exists());
  EXPECT_FALSE(fs::exists(root / "target"));
  auto made = create_new_at(root.get(), "new", 0600);
  ASSERT_TRUE(made);
  ASSERT_TRUE(write_all(made->get(), "hello"));
  EXPECT_EQ(qor::test::read_file(root / "new"), "hello");
  EXPECT_EQ(mode_of(root / "new"), 0600u);
}

TEST(Files, RenameWithoutReplaceRefusesAnyExistingTarget) {
  Root root;
  // A folder is moved on purpose: a plain rename may replace an empty folder with another one, so
  // empty-target shows that the refusal covers that case too.
  fs::create_directory(root / "staged");
  root.tmp.write("staged/f", "new");
  fs::create_directory(root / "empty-target");
  root.tmp.write("file-target", "old");

  for (const char* target : {"empty-target", "file-target"}) {
    auto r = rename_noreplace_at(root.get(), "staged", root.get(), target);
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(r.error().exists());
    EXPECT_EQ(r.error().message, "File exists");
  }
  // After both refusals the source is still in place with its content, so the caller can retry
  // under another name.
  EXPECT_EQ(qor::test::read_file(root / "staged/f"), "new");
  EXPECT_TRUE(fs::is_empty(root / "empty-target"));

  ASSERT_TRUE(rename_noreplace_at(root.get(), "staged", root.get(), "published"));
  EXPECT_EQ(qor::test::read_file(root / "published/f"), "new");
  root.tmp.write("replacement", "newer");
  // The plain rename does replace an existing file, in contrast to the calls above.
  ASSERT_TRUE(rename_at(root.get(), "replacement", root.get(), "file-target"));
  EXPECT_EQ(qor::test::read_file(root / "file-target"), "newer");
}

TEST(Publish, WritesThroughASiblingTemporary) {
  Root root;
  ASSERT_TRUE(publish_file_at(root.get(), "doc.json", "{}", 0600));
  EXPECT_EQ(qor::test::read_file(root / "doc.json"), "{}");
  EXPECT_EQ(mode_of(root / "doc.json"), 0600u);
  ASSERT_TRUE(publish_file_at(root.get(), "doc.json", "{\"a\":1}"));
  EXPECT_EQ(qor::test::read_file(root / "doc.json"), "{\"a\":1}");

  // With Overwrite::refuse an existing document is an error, and its old content stays whole.
  auto refused = publish_file_at(root.get(), "doc.json", "lost", 0644, Overwrite::refuse);
  EXPECT_TRUE(refused.error().exists());
  EXPECT_EQ(qor::test::read_file(root / "doc.json"), "{\"a\":1}");

  {
    // The name is known before the commit, but only the hidden temporary exists until then.
    // Leaving this block without a commit must remove it.
    auto pending = PendingFile::create(root.get(), "batch");
    ASSERT_TRUE(pending);
    EXPECT_TRUE(has_random_suffix(pending->temp_name(), ".batch.tmp-")) << pending->temp_name();
    ASSERT_TRUE(pending->write("partial"));
    EXPECT_TRUE(fs::exists(root / pending->temp_name()));
  }  // dropped before its commit
  ASSERT_TRUE(publish_file_at(root.get(), "later", "x", 0644, Overwrite::refuse, Durability::deferred));
  ASSERT_TRUE(sync_filesystem(root.get()));
  // The full listing shows several things at once: the dropped file's temporary is gone, the name
  // batch never appeared, and the finished publishes left no temporaries behind.
  EXPECT_EQ(*list_dir(root.get()), (std::vector<std::string>{"doc.json", "later"}));
}

TEST(Files, LockFilesAreExclusiveAndNeverFollowLinks) {
  Root root;
  // Opened before the lock is taken, which shows that opening a lock file does not lock it.
  auto second = open_lock_file_at(root.get(), "install.lock");
  ASSERT_TRUE(second);
  {
    auto first = open_lock_file_at(root.get(), "install.lock");
    ASSERT_TRUE(first);
    auto held = FileLock::acquire(std::move(first->fd));
    ASSERT_TRUE(held);
    // Both descriptors belong to this one process, so the lock must go by open file. Classic
    // per-process fcntl locks would not conflict here.
    auto busy = FileLock::try_acquire(second->fd);
    ASSERT_TRUE(busy);
    // A lock held elsewhere is a successful call with an empty result, so callers can tell busy
    // from a real failure.
    EXPECT_FALSE(busy->has_value());
    EXPECT_TRUE(second->fd);  // still the caller's
  }  // the first lock is released with its descriptor
  auto free_now = FileLock::try_acquire(second->fd);
  ASSERT_TRUE(free_now && free_now->has_value());

  fs::create_symlink(root / "elsewhere", root / "dangling.lock");
  // Opening creates a lock file that is missing, so following this link would have made a file
  // elsewhere. It is refused before that.
  EXPECT_EQ(open_lock_file_at(root.get(), "dangling.lock").error().kind<Hazard>(), Hazard::redirected);
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
  fs::create_directory(root / "dir.lock");
  EXPECT_EQ(open_lock_file_at(root.get(), "dir.lock").error().code, EISDIR);
}

TEST(Files, SecuresOnlyOwnEntriesOwnerOnly) {
  Root root;
  fs::create_directory(root / "media");
  root.tmp.write("key", "secret");
  fs::create_symlink("key", root / "link");
  // The entry itself, as a descriptor that names it without following it.
  auto named = [&](const char* name) { return UniqueFd(::openat(root.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC)); };
  // The temporary that owns the descriptor lives until the end of the full expression, so the bare
  // number stays valid during the call.
  ASSERT_TRUE(secure_owner_only(open_dir_at(root.get(), "media")->get()));
  ASSERT_TRUE(secure_owner_only(open_at(root.get(), "key", Access::read)->fd.get()));
  EXPECT_EQ(mode_of(root / "media"), 0700u);
  EXPECT_EQ(mode_of(root / "key"), 0600u);
  EXPECT_EQ(secure_owner_only(named("link").get()).error().kind<Hazard>(), Hazard::redirected);

  root.tmp.write("foreign", "x");
  // The skip comes last because it ends the test here; the checks above need no special rights and
  // still run for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  // Root may change the mode of anyone's file, so the kernel would allow it. The refusal has to
  // come from comparing the owner.
  ASSERT_EQ(::chown((root / "foreign").c_str(), 4242, 4242), 0);
  auto refused = secure_owner_only(open_at(root.get(), "foreign", Access::read)->fd.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the entry belongs to another user");
}

TEST(Files, ReportsFreeSpace) {
  Root root;
  auto space = free_space(root.get());
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
}

}  // namespace
