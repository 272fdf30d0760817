// Store layout, the storage rules on every kind of entry, and the install lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/install_lock.hpp"
#include "store/layout.hpp"
#include "store/storage.hpp"
#include "store/tree_ops.hpp"
#include "store_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::StoreBuilder;
using test::TempDir;
using test::text_of;

// Exercises store directory preparation, the per-entry storage rules, checked tree removal,
// identity paths and the install lock on real files in a temporary directory. Most refusals are
// compared as whole messages, so the wording, the path and the choice of which rule answers first
// are all pinned. Tests build the bad entry by hand, call the store function, then look at the
// disk for side effects such as something created through a link. The lock tests need a prepared
// store, which their fixture makes first.
constexpr const char* kStoreDirs[] = {"",
                                      "runtime-store",
                                      "runtime-staging",
                                      "runtimes",
                                      "runtime-store/objects",
                                      "runtime-store/objects/data",
                                      "runtime-store/objects/executable"};

TEST(StoreLayout, PrepareCreatesTheSevenDirectoriesWithMissingParentsAndIsRepeatable) {
  TempDir tmp;
  // Neither a nor b exists yet, so preparation has to make the parents as well as the root.
  fs::path root = tmp / "a/b/store";
  ASSERT_TRUE(prepare_store_dirs(root));
  // The empty first name makes root / rel the root itself, so the loop covers it along with the
  // six directories below.
  for (const char* rel : kStoreDirs) EXPECT_TRUE(fs::is_directory(root / rel)) << rel;
  EXPECT_TRUE(prepare_store_dirs(root));
  EXPECT_TRUE(open_store_dirs(root));
}

TEST(StoreLayout, LinkedRootIsRefusedByNameAndNothingIsCreatedBelowIt) {
  TempDir tmp;
  fs::create_directory(tmp / "real");
  // The link leads to a real, empty directory, so anything created by following it would show up
  // in the is_empty check.
  fs::create_directory_symlink(tmp / "real", tmp / "store");
  auto prepared = prepare_store_dirs(tmp / "store");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, "symbolic links are forbidden in runtime storage: " + (tmp / "store").native());
  EXPECT_TRUE(fs::is_empty(tmp / "real"));
  EXPECT_EQ(open_store_dirs(tmp / "store").error().message,
            "symbolic links are forbidden in runtime storage: " + (tmp / "store").native());
}

TEST(StoreLayout, CreationFailureIsAnIoErrorNotTheDirectoryRule) {
  TempDir tmp;
  fs::path root = tmp / std::string(300, 's');  // one component past the name limit
  auto prepared = prepare_store_dirs(root);
  ASSERT_FALSE(prepared);
  // The kind keeps a failed creation apart from the case where something that is not a directory
  // already stands at the path.
  EXPECT_EQ(prepared.error().kind<StoreErrorKind>(), StoreErrorKind::io);
  EXPECT_EQ(prepared.error().message, "runtime store I/O failed: File name too long");
}

TEST(StoreLayout, CheckNamesTheFirstMissingOrWrongDirectory) {
  TempDir tmp;
  StoreBuilder store(tmp / "store");
  store.make_layout();
  // fs::remove takes away only files and empty directories, which is enough for a freshly made
  // layout.
  fs::remove(tmp / "store/runtime-staging");
  EXPECT_EQ(open_store_dirs(store.root()).error().message,
            "runtime-staging is unavailable at " + (tmp / "store/runtime-staging").native() +
                ": No such file or directory");

  fs::create_directory(tmp / "store/runtime-staging");
  fs::remove(tmp / "store/runtime-store/objects/executable");
  // The staging directory is restored first, because the check stops at its first finding and
  // would never get as far as this file.
  test::write_bytes(tmp / "store/runtime-store/objects/executable", "x");
  fs::path executable = tmp / "store/runtime-store/objects/executable";
  EXPECT_EQ(open_store_dirs(store.root()).error().message, "executable object directory is not a directory: " + executable.native());
  // Preparation does not replace what stands in the way either.
  EXPECT_EQ(prepare_store_dirs(store.root()).error().message,
            "executable object directory is not a directory: " + executable.native());
}

TEST(StorageRules, EachKindOfEntryGetsItsMessage) {
  TempDir tmp;
  fs::create_directory(tmp / "dir");
  test::write_bytes(tmp / "file", "12345");
  fs::create_symlink(tmp / "file", tmp / "link");
  // A FIFO is neither file, directory nor link, and the rules report it with the reparse point
  // message.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  {
    // A file with a hole: only the last byte is written.
    int fd = ::open((tmp / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Writing one byte at offset 1,048,576 gives a length of 1,048,577 bytes with almost nothing
    // allocated, which is what marks the file as sparse.
    ASSERT_EQ(::pwrite(fd, "x", 1, 1 << 20), 1);
    ::close(fd);
  }
  const std::string at = tmp.path().native() + "/";

  EXPECT_EQ(text_of(check_storage_directory(tmp / "dir", "thing")), "ok");
  EXPECT_EQ(text_of(check_storage_directory(tmp / "link", "thing")), "symbolic links are forbidden in runtime storage: " + at + "link");
  EXPECT_EQ(text_of(check_storage_directory(tmp / "fifo", "thing")), "Windows reparse points are forbidden in runtime storage: " + at + "fifo");
  // The sparse entry is a regular file, yet the answer is not "is not a directory": the storage
  // rules are judged before the expected type.
  EXPECT_EQ(text_of(check_storage_directory(tmp / "sparse", "thing")), "Windows sparse files are forbidden in runtime storage: " + at + "sparse");
  EXPECT_EQ(text_of(check_storage_directory(tmp / "file", "thing")), "thing is not a directory: " + at + "file");
  EXPECT_EQ(text_of(check_storage_directory(tmp / "none", "thing")), "thing is unavailable at " + at + "none: No such file or directory");

  EXPECT_EQ(text_of(check_storage_file(tmp / "file", "thing", 5)), "ok");
  // The file holds 5 bytes, so an expected size of 4 fails although the type is right.
  EXPECT_EQ(text_of(check_storage_file(tmp / "file", "thing", 4)), "thing has the wrong type or size: " + at + "file");
  // Directories often report a size of 4096, so the type has to be checked and not the size alone.
  EXPECT_EQ(text_of(check_storage_file(tmp / "dir", "thing", 4096)), "thing has the wrong type or size: " + at + "dir");
  EXPECT_EQ(text_of(check_storage_file(tmp / "link", "thing", 5)), "symbolic links are forbidden in runtime storage: " + at + "link");
  EXPECT_EQ(text_of(check_storage_file(tmp / "none", "thing", 5)), "thing is missing at " + at + "none: No such file or directory");

  EXPECT_TRUE(*path_exists(tmp / "link"));
  EXPECT_FALSE(*path_exists(tmp / "none"));
  // The name that was never created is absent, and the link is listed under its own name.
  EXPECT_EQ(*read_dir_sorted(tmp.path()), (std::vector<std::string>{"dir", "fifo", "file", "link", "sparse"}));

  ASSERT_TRUE(set_mode(tmp / "file", 0444));
  EXPECT_TRUE(test::is_read_only(tmp / "file"));
  // The metadata is read after the mode change, since require_read_only judges the info it is
  // handed.
  auto info = check_storage_file(tmp / "file", "thing", 5);
  EXPECT_TRUE(require_read_only(*info, tmp / "file", "thing"));
  ASSERT_TRUE(set_mode(tmp / "file", 0644));
  EXPECT_EQ(test::mode_of(tmp / "file") & 0200, 0200u);
  // A new check is needed here: info was taken while the file was still 0444.
  EXPECT_EQ(text_of(require_read_only(*check_storage_file(tmp / "file", "thing", 5), tmp / "file", "thing")),
            "thing is writable: " + at + "file");
  // chmod follows links, so without this refusal the mode of the target would change.
  EXPECT_EQ(text_of(set_mode(tmp / "link", 0444)), "symbolic links are forbidden in runtime storage: " + at + "link");
}

TEST(StorageRules, ATreeRemovalChecksEachEntryBeforeItGoesAndStopsAtTheFirstRefusal) {
  TempDir tmp;
  test::write_bytes(tmp / "tree/a/sealed", "x");
  fs::permissions(tmp / "tree/a/sealed", fs::perms(0444));
  test::write_bytes(tmp / "tree/b/locked/inner", "x");
  // Without owner write on this directory an ordinary user cannot unlink inner, so the removal has
  // to make the directory writable before emptying it.
  fs::permissions(tmp / "tree/b/locked", fs::perms(0500));
  test::write_bytes(tmp / "outside", "keep");
  fs::create_symlink(tmp / "outside", tmp / "tree/c-link");
  test::write_bytes(tmp / "tree/d", "x");
  const std::string at = tmp.path().native() + "/";

  // Depth first in name order: what came before the link is gone, the link and what follows stay.
  EXPECT_EQ(text_of(remove_tree_checked(tmp / "tree")),
            "symbolic links are forbidden in runtime storage: " + at + "tree/c-link");
  EXPECT_FALSE(fs::exists(tmp / "tree/a"));
  EXPECT_FALSE(fs::exists(tmp / "tree/b"));
  EXPECT_TRUE(fs::exists(tmp / "tree/d"));
  // The file behind the link keeps its bytes, so the link was not followed.
  EXPECT_EQ(test::read_file(tmp / "outside"), "keep");

  fs::remove(tmp / "tree/c-link");
  ASSERT_EQ(::mkfifo((tmp / "tree/e").c_str(), 0644), 0);
  // Only d and e are left by now; d sorts first and passes, then the FIFO stops the removal.
  EXPECT_EQ(text_of(remove_tree_checked(tmp / "tree")),
            "Windows reparse points are forbidden in runtime storage: " + at + "tree/e");
  fs::remove(tmp / "tree/e");
  EXPECT_EQ(text_of(remove_tree_checked(tmp / "tree")), "ok");
  // symlink_status looks at the name itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));

  EXPECT_EQ(text_of(remove_tree_checked(tmp / "outside")), "rollback target is not a directory: " + at + "outside");
  // This link leads to the directory that holds the whole test, so a removal that followed it
  // would delete everything here.
  fs::create_directory_symlink(tmp.path(), tmp / "root-link");
  EXPECT_EQ(text_of(remove_tree_checked(tmp / "root-link")),
            "symbolic links are forbidden in runtime storage: " + at + "root-link");
}

TEST(IdentityPath, SegmentHashesEveryTargetFieldWithTerminators) {
  TempDir tmp;
  auto runtime = test::make_runtime();
  StoreBuilder store(tmp / "store");
  EXPECT_EQ(*deployment_identity_path(store.root(), runtime.manifest()), store.identity_path(runtime.manifest()));
  EXPECT_TRUE(identity_segment(runtime.manifest().target).starts_with("windows-arm64-"));
  // "windows-arm64-" is 14 characters and the hash part adds 16, so the segment has 30.
  EXPECT_EQ(identity_segment(runtime.manifest().target).size(), 14u + 16u);

  // Joined without terminators, "a" and "b" would hash the same as the single entry "ab", and two
  // different targets would share one directory.
  formats::Target ab{"windows", "arm64", "qualcomm-qnn", {"a", "b"}};
  formats::Target joined{"windows", "arm64", "qualcomm-qnn", {"ab"}};
  EXPECT_NE(identity_segment(ab), identity_segment(joined));

  // As path components these names mean the same or the parent directory, so an id or version
  // equal to one would move the deployment out of its own folder.
  for (const char* bad : {".", ".."}) {
    auto m = runtime.manifest();
    m.runtime_id = bad;
    EXPECT_EQ(deployment_identity_path(store.root(), m).error().message, std::string("runtime has an invalid identity: ") + bad);
    m = runtime.manifest();
    m.runtime_version = bad;
    EXPECT_FALSE(deployment_identity_path(store.root(), m));
  }
  // A "." component and a trailing slash make no difference to the comparison, but letter case
  // does.
  EXPECT_TRUE(same_path_components("/s/runtimes/x/", "/s/./runtimes/x"));
  EXPECT_FALSE(same_path_components("/s/runtimes/X", "/s/runtimes/x"));
}

// Gives each lock test a prepared store, because the lock file lives inside runtime-store.
class InstallLock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(prepare_store_dirs(root)); }
  // Must stay declared before root and lock_path, whose initialisers are built from it in
  // declaration order.
  TempDir tmp;
  fs::path root = tmp / "store";
  fs::path lock_path = root / "runtime-store/install.lock";
};

TEST_F(InstallLock, CreatedWithoutTruncationAndExclusiveBetweenOpens) {
  // Bytes placed in the lock file beforehand would vanish if opening it truncated.
  test::write_bytes(lock_path, "keep");
  auto first = open_install_lock(root);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(test::read_file(lock_path), "keep");
  auto held = lock_file_exclusive(std::move(first).value());
  ASSERT_TRUE(held);

  // flock conflicts between two opens even inside one process.
  auto second = open_install_lock(root);
  ASSERT_TRUE(second);
  auto attempt = platform::FileLock::try_acquire(*second);
  ASSERT_TRUE(attempt);
  // The outer result says the attempt itself worked; the empty inner value says that another open
  // holds the lock.
  EXPECT_FALSE(attempt->has_value());
  { auto released = std::move(held).value(); }
  // The block above destroyed the holder and so released the lock, and the same second descriptor
  // can now take it.
  attempt = platform::FileLock::try_acquire(*second);
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(attempt->has_value());
}

TEST_F(InstallLock, DanglingLinkIsRefusedAndNothingAppearsAtItsTarget) {
  fs::path target = tmp / "elsewhere.lock";
  // A plain open with O_CREAT follows a dangling link and creates its target, which the last check
  // rules out.
  fs::create_symlink(target, lock_path);
  auto opened = open_install_lock(root);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "symbolic links are forbidden in runtime storage: " + lock_path.native());
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

TEST_F(InstallLock, WrongKindsOfEntryAreRefused) {
  fs::create_directory(lock_path);
  EXPECT_EQ(open_install_lock(root).error().message, "runtime install lock is not a regular file: " + lock_path.native());
  fs::remove(lock_path);

  // Opening a FIFO can wait for its other end, so the refusal must come back without such a wait.
  ASSERT_EQ(::mkfifo(lock_path.c_str(), 0644), 0);
  EXPECT_EQ(open_install_lock(root).error().message,
            "Windows reparse points are forbidden in runtime storage: " + lock_path.native());
  fs::remove(lock_path);

  test::write_bytes(lock_path, "");
  // Growing an empty file to 1 MiB writes no data, so the whole length is a hole.
  fs::resize_file(lock_path, 1 << 20);
  EXPECT_EQ(open_install_lock(root).error().message,
            "Windows sparse files are forbidden in runtime storage: " + lock_path.native());
}

TEST_F(InstallLock, LinkedRuntimeStoreFolderIsRefused) {
  // The moved folder is complete and valid, which leaves the link in its place as the only ground
  // for refusal.
  fs::rename(root / "runtime-store", tmp / "moved");
  fs::create_directory_symlink(tmp / "moved", root / "runtime-store");
  EXPECT_EQ(open_install_lock(root).error().message,
            "symbolic links are forbidden in runtime storage: " + (root / "runtime-store").native());
  EXPECT_FALSE(fs::exists(tmp / "moved/install.lock"));
}

}  // namespace
}  // namespace qor::store
