// The registry over real stores and real processes: activation, rollback and uninstall of
// published runtimes; registry.lock between two processes; a registry on a read-only mount.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "registry_fixture.hpp"
#include "support/forked_child.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::caps;
using test::TempDir;

TEST(RegistryScenario, AmbiguousDependencyActivationRollbackAndUninstallOnAPublishedStore) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  // a needs k@1, which both b and c provide; that is what makes its first activation ambiguous.
  auto a = test::runtime_named("qor-a", caps({{"a", "1"}}), caps({{"k", "1"}}));
  auto b = test::runtime_named("qor-b", caps({{"k", "1"}}));
  auto c = test::runtime_named("qor-c", caps({{"k", "1"}}));
  auto published = test::publish_all(root, tmp / "sources", {a, b, c});
  ASSERT_EQ(published.size(), 3u);
  // Relies on publish_all returning its results in the order of its input.
  const std::string sha_a = published[0].manifest_sha256, sha_b = published[1].manifest_sha256,
                    sha_c = published[2].manifest_sha256;
  // This catalog is rebuilt from the published store, unlike the hand-made ones in the other
  // tests. It stays as it is while the test changes the registry.
  const VerifiedCatalog catalog = test::rebuilt_catalog(root, a.trusted());
  ASSERT_EQ(catalog.entries.size(), 3u);
  ASSERT_TRUE(catalog.complete);

  auto current = read_current_registry(root, catalog);
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->generation, 0u);
  EXPECT_EQ(current->selection_count(), 0u);

  // Nothing selects k@1 yet and there are two providers, so activation refuses to choose.
  auto ambiguous = activate_with_registry_lock(root, catalog, sha_a, test::accept_all());
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message, "ambiguous runtime dependency k@1");

  ASSERT_TRUE(activate_with_registry_lock(root, catalog, sha_b, test::accept_all()));
  // With b already selected for k@1, the same request succeeds and keeps that choice. Generation 2
  // also shows that the refused attempt used up no number: b took 1 and a takes 2.
  auto activated = activate_with_registry_lock(root, catalog, sha_a, test::accept_all());
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_EQ(activated->generation(), 2u);
  EXPECT_EQ(test::selected(activated->resolved), test::selections({{{"a", "1"}, sha_a}, {{"k", "1"}, sha_b}}));

  // Commits generation 1's selection again as generation 3, so a drops out and b stays.
  auto rolled_back = rollback_registry(root, catalog);
  ASSERT_TRUE(rolled_back) << rolled_back.error().message;
  EXPECT_EQ(rolled_back->generation(), 3u);
  EXPECT_EQ(test::selected(rolled_back->resolved), test::selections({{{"k", "1"}, sha_b}}));

  auto in_use = check_uninstall_allowed(root, catalog, sha_b, a.trusted(), {});
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().message,
            "runtime is still in use: qor-b@1.2.3 is selected by the current registry generation");
  // A refused uninstall must leave the deployment in place.
  EXPECT_TRUE(fs::exists(published[1].deployment_path));

  // c is free to go: neither generation 3 nor the rollback target, generation 2, selects it, and b
  // also provides the k@1 that a needs.
  auto removed = check_uninstall_allowed(root, catalog, sha_c, a.trusted(), {});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->deployment_path, published[2].deployment_path);
  EXPECT_EQ(removed->manifest_sha256, sha_c);
  // The count matches the files in c's manifest: the deployment is removed while its stored
  // objects are kept.
  EXPECT_EQ(removed->retained_objects, c.manifest().files.size());
  // symlink_status does not follow links, so even a dangling link left at this path would fail the
  // check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(published[2].deployment_path)));
  // Needs a fresh rebuild, as the catalog above still lists c.
  EXPECT_EQ(test::rebuilt_catalog(root, a.trusted()).entries.size(), 2u);
}

// Whether pid waits for a lock, as /proc/locks shows a blocked request ("->").
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  // The spaces keep a pid such as 12 from matching inside 123.
  const std::string wanted = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

TEST(RegistryLock, SecondProcessWaitsUntilTheFirstClosesTheLock) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  const VerifiedCatalog catalog = test::catalog_of(root, {});
  // go tells the child that the lock is held; result carries back what it read.
  int go[2], result[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(result), 0);
  // The child is forked before the lock is taken: it must not share the locked descriptor.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::close(result[0]);
    char byte;
    // Blocks until the parent holds the lock. If the parent goes away first, the read hits end of
    // file, since the child closed its own write end, and the child exits with 1.
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    // Takes registry.lock itself, so it should block here until the parent's scope ends.
    auto current = read_current_registry(root, catalog);
    test::child_detail::write_all(result[1], current ? std::to_string(current->generation) : current.error().message);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(result[1]);
  {
    // Holds the lock until the end of this block; the go byte must come after it, or the child
    // could get there first.
    auto scope = lock_registry(root);
    ASSERT_TRUE(scope) << scope.error().message;
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    bool waiting = false;
    // Polls for up to 3000 times 10 ms, about 30 seconds, and stops as soon as the child shows up
    // as blocked.
    for (int i = 0; i < 3000 && !(waiting = waits_for_a_lock(child)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting) << "the second process never waited for registry.lock";
    // What the first process commits while it holds the lock is what the second one reads.
    ASSERT_TRUE(write_registry_commit(scope->dirs.commits, build_registry_snapshot(1, test::golden_target(), {})));
  }
  // A "0" here would mean the child read before the commit. The read ends when the child exits,
  // because the parent has already closed its own copy of the write end.
  EXPECT_EQ(test::child_detail::read_all(result[0]), "1");
  ::close(result[0]);
  ::close(go[1]);
  EXPECT_EQ(test::child_detail::wait_for(child), 0);
}

TEST(RegistryLock, ReadOnlyBindMountOfAStoreStillReadsItsCurrentGeneration) {
  TempDir tmp;
  const fs::path writable = tmp / "volume";
  const fs::path mounted = tmp / "mounted";
  fs::create_directories(mounted);
  using test::digest;
  VerifiedCatalog catalog = test::catalog_of(writable / "store", {test::entry(digest('a'), "a", caps({{"k", "1"}}))});
  // Commits generation 1 through the writable path, so the read-only view has something to read.
  ASSERT_TRUE(activate_with_registry_lock(writable / "store", catalog, digest('a'), test::accept_all()));

  // Mounting needs root (CAP_SYS_ADMIN); the mount lives in the child's own namespace only.
  test::ChildRun run = test::run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: cannot make a mount namespace (needs root)";
    // The root is made private first, so the mounts do not spread to the parent's namespace.
    // Read-only takes a separate remount, because a plain bind mount ignores that flag.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(writable.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return "skip: cannot bind-mount read-only (needs root)";
    }
    VerifiedCatalog on_volume = catalog;
    // The catalog has to name the root it is used with, or the read would be refused for a
    // mismatch before it touched the mount.
    on_volume.root = mounted / "store";
    auto current = read_current_registry(on_volume.root, on_volume);
    if (!current) return current.error().message;
    // Rollback has to write a new commit, so it must fail here although the read before it
    // succeeded.
    auto rollback = rollback_registry(on_volume.root, on_volume);
    return std::to_string(current->generation) + " " + std::to_string(current->selection_count()) + " " +
           (rollback ? std::string("committed") : rollback.error().message);
  });
  ASSERT_TRUE(run.completed);
  // A skip inside the child would not reach this process, so the child sends it as text. The 6 is
  // the length of "skip: ".
  if (run.output.starts_with("skip: ")) GTEST_SKIP() << run.output.substr(6);
  // Generation 1 with one selection, then the rollback's error.
  EXPECT_EQ(run.output, "1 1 runtime registry I/O failed: Read-only file system");
}

}  // namespace
}  // namespace qor::store
