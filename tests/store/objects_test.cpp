// Content objects: names, writing through a temporary, link budgets and shards, restore sources,
// finding a deployed file's object, and the object-store scan.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/fd.hpp"
#include "store/objects.hpp"
#include "store_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::StoreBuilder;
using test::TempDir;
using test::text_of;

// Checks content objects from naming and first write through link budgets, shards, restore sources
// and lookup to the scan of the whole object store. A FileRecord made here from literal bytes
// carries the size and digest the store must hold a file to, so a test can change a file and know
// which check fails. Link counts pass between calls in a map owned by the caller; a name at 1000
// links sends the next request on to a numbered shard. Objects and shards must be read-only, and
// several tests set or clear write bits to see whether a function seals the file or refuses it.
FileRecord record_for(std::string path, std::string_view content, bool executable = false) {
  return {std::move(path), content.size(), test::sha256_hex(content), executable};
}

class ObjectStore : public ::testing::Test {
 protected:
  // The class directories must exist before a test writes objects or lists them.
  void SetUp() override { store.make_layout(); }

  // Names in a class directory.
  std::vector<std::string> names(const char* cls) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store.objects() / cls)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp;
  StoreBuilder store{tmp / "store"};
};

TEST_F(ObjectStore, PathsFollowClassAndShardNaming) {
  FileRecord data = record_for("payload/a", "abc");
  FileRecord exe = record_for("payload/b", "abc", true);
  EXPECT_EQ(content_object_path(store.root(), data), store.objects() / "data" / data.sha256);
  // Both records hold the same bytes and so the same digest; only the executable flag picks the
  // directory.
  EXPECT_EQ(content_object_path(store.root(), exe), store.objects() / "executable" / data.sha256);
  fs::path shard = shard_object_path(store.root(), data, 10);
  // Shard numbers are written as eight lowercase hex digits, so 10 becomes 0000000a.
  EXPECT_EQ(shard.filename(), data.sha256 + "-shard-0000000a");
  // 64 digest characters, 7 for "-shard-" and 8 for the number make 79.
  EXPECT_EQ(shard.filename().native().size(), 79u);
  EXPECT_EQ(shard_object_path(store.root(), data, 65535).filename(), data.sha256 + "-shard-0000ffff");
}

TEST_F(ObjectStore, WriteCreatesOneReadOnlyObjectAndReusesIt) {
  fs::path source = tmp.write("src/file", "payload bytes");
  FileRecord record = record_for("payload/file", "payload bytes");
  fs::path object = content_object_path(store.root(), record);

  auto created = write_content_object(source, record, object);
  ASSERT_TRUE(created) << created.error().message;
  // The value tells whether an existing object was reused: false for this first write, true for
  // the second one below.
  EXPECT_FALSE(*created);
  EXPECT_EQ(test::read_file(object), "payload bytes");
  EXPECT_TRUE(test::is_read_only(object));
  // The listing includes dot files, so a temporary left behind by the write would appear here.
  EXPECT_EQ(names("data"), std::vector<std::string>{record.sha256});

  auto again = write_content_object(source, record, object);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);

  // One content with two executable flags makes two objects.
  FileRecord exe = record;
  // The flag is not part of the digest, so the same name appears again under executable and has to
  // be written there as new.
  exe.executable = true;
  EXPECT_FALSE(*write_content_object(source, exe, content_object_path(store.root(), exe)));
  EXPECT_EQ(names("executable"), std::vector<std::string>{record.sha256});
}

TEST_F(ObjectStore, ExistingObjectMustBeIntactAndReadOnly) {
  fs::path source = tmp.write("src/file", "payload bytes");
  FileRecord record = record_for("payload/file", "payload bytes");
  fs::path object = store.write_object("payload bytes", false);
  // The content is still correct, so only the write bit can cause the refusal.
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(write_content_object(source, record, object).error().message, "content object is writable: " + object.native());

  // The same 13-byte length gets past a size comparison and leaves the hash as the only
  // difference.
  test::write_bytes(object, "payload bytez", fs::perms(0444));
  EXPECT_EQ(write_content_object(source, record, object).error().message, "content object hash mismatch: " + object.native());
  EXPECT_EQ(verify_object_file(object, "content object", record).error().message,
            "content object hash mismatch: " + object.native());
}

TEST_F(ObjectStore, ChangedSourceLeavesNoObjectAndNoTemporary) {
  // This source has 25 bytes while the record promises 13, so the size check answers before the
  // hash matters.
  fs::path source = tmp.write("src/file", "payload bytes, longer now");
  FileRecord record = record_for("payload/file", "payload bytes");
  fs::path object = content_object_path(store.root(), record);
  EXPECT_EQ(write_content_object(source, record, object).error().message,
            "verified source size changed for " + source.native() + ": expected 13, got 25");
  // Back to 13 bytes with one letter changed, which only the hash can reveal.
  test::write_bytes(source, "payload bytez");
  EXPECT_EQ(write_content_object(source, record, object).error().message,
            "verified source hash changed for " + source.native());
  // Neither failed write may leave a finished object or a temporary behind.
  EXPECT_TRUE(names("data").empty());
}

TEST_F(ObjectStore, LinkBudgetMovesToShardsCopiedFromTheObject) {
  FileRecord record = record_for("payload/file", "shared");
  fs::path object = store.write_object("shared", false);
  LinkCountMap counts;

  // The map starts empty, so the count for the object has to come from the file itself.
  auto first = acquire_link_source(store.root(), record, object, counts);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, object);
  EXPECT_FALSE(first->shard_created);
  EXPECT_EQ(counts[object], 2u);  // its own name and the new link

  counts[object] = 999;  // one link left
  EXPECT_EQ(acquire_link_source(store.root(), record, object, counts)->path, object);
  // The limit is inclusive: going from 999 to 1000 is still allowed on the object, and only the
  // next request moves on.
  EXPECT_EQ(counts[object], 1000u);

  auto shard = acquire_link_source(store.root(), record, object, counts);
  ASSERT_TRUE(shard) << shard.error().message;
  fs::path shard0 = shard_object_path(store.root(), record, 0);
  EXPECT_EQ(shard->path, shard0);
  // The flag tells the caller that this request made a new file, unlike the reuse of the same
  // shard further down.
  EXPECT_TRUE(shard->shard_created);
  EXPECT_EQ(test::read_file(shard0), "shared");
  EXPECT_TRUE(test::is_read_only(shard0));

  // Marks shard 0 as full as well, so the search has to go past it to number 1.
  counts[shard0] = 1000;
  auto next = acquire_link_source(store.root(), record, object, counts);
  EXPECT_EQ(next->path, shard_object_path(store.root(), record, 1));
  EXPECT_TRUE(next->shard_created);

  // A fresh operation reads counts from the files: an existing shard is verified and reused.
  LinkCountMap fresh{{object, 1000}};
  auto reused = acquire_link_source(store.root(), record, object, fresh);
  EXPECT_EQ(reused->path, shard0);
  EXPECT_FALSE(reused->shard_created);
  // No deployment ever linked shard 0, so the file has one link of its own, and the new one makes
  // 2.
  EXPECT_EQ(fresh[shard0], 2u);

  // Both shards still hold the right bytes, but linking insists on the object itself and does not
  // fall back to them.
  fs::remove(object);
  EXPECT_EQ(acquire_link_source(store.root(), record, object, counts).error().message,
            "content object disappeared before hardlink publication for payload/file; copying is forbidden");
}

TEST_F(ObjectStore, WritableExistingShardIsSealedBeforeUse) {
  FileRecord record = record_for("payload/file", "shared");
  fs::path object = store.write_object("shared", false);
  fs::path shard0 = shard_object_path(store.root(), record, 0);
  // The bytes are right and only the mode is wrong, so the shard is sealed and used, not refused.
  test::write_bytes(shard0, "shared", fs::perms(0644));
  LinkCountMap counts{{object, 1000}};
  EXPECT_EQ(acquire_link_source(store.root(), record, object, counts)->path, shard0);
  EXPECT_TRUE(test::is_read_only(shard0));

  test::write_bytes(shard0, "shaRed", fs::perms(0444));
  // A new map holds no entry for shard 0, so the shard is examined again from disk.
  LinkCountMap again{{object, 1000}};
  EXPECT_EQ(acquire_link_source(store.root(), record, object, again).error().message,
            "content-object shard hash mismatch: " + shard0.native());
}

TEST_F(ObjectStore, RestoreSourcesUseTheObjectOrElseShardZero) {
  FileRecord a = record_for("payload/a", "alpha");
  FileRecord b = record_for("payload/b", "beta");
  fs::path object_a = store.write_object("alpha", false);
  // A writable object with the right content is sealed on the way, as the check after the call
  // shows.
  fs::permissions(object_a, fs::perms(0644));
  fs::path shard_b = shard_object_path(store.root(), b, 0);
  // Only shard 0 exists for b, which is enough to restore from.
  test::write_bytes(shard_b, "beta", fs::perms(0444));

  auto entries = resolve_restore_sources(store.root(), {a, b});
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  // Results come back in the order of the records, so a caller can pair them by index.
  EXPECT_EQ((*entries)[0].source, object_a);
  EXPECT_EQ((*entries)[1].source, shard_b);
  EXPECT_TRUE(test::is_read_only(object_a));

  FileRecord c = record_for("payload/c", "gamma");
  // One record without a source fails the whole request, even though a could be resolved.
  EXPECT_EQ(resolve_restore_sources(store.root(), {a, c}).error().message, "content object is missing for payload/c");
}

TEST_F(ObjectStore, LinkedObjectIsFoundAmongShardsWithoutGaps) {
  auto runtime = test::make_runtime({{"payload/LICENSE.txt", "l", false},
                                     {"payload/python/python.exe", "p", true}});
  fs::path deployment = store.deploy(runtime);
  // Relies on the licence being the first payload entry given above.
  const FileRecord& licence = runtime.manifest().files[0];
  fs::path object = content_object_path(store.root(), licence);
  // Opens the deployment again on each call, so every lookup works on the files as they are at
  // that moment.
  auto find = [&](const FileRecord& record) -> Result<fs::path> {
    QOR_TRY(StorageDir dir, open_storage_directory(deployment, "runtime deployment"));
    QOR_TRY(LinkedObject linked, find_linked_object(store.root(), dir, record));
    return linked.path;
  };
  EXPECT_EQ(*find(licence), object);

  // Relinked to shard 0: found there.
  fs::path shard0 = shard_object_path(store.root(), licence, 0);
  test::write_bytes(shard0, "l", fs::perms(0444));
  // create_hard_link fails on an existing name, so the old link has to go first.
  fs::remove(deployment / licence.path);
  fs::create_hard_link(shard0, deployment / licence.path);
  EXPECT_EQ(*find(licence), shard0);

  // Shard 2 is never reached while shard 1 is missing.
  fs::path shard2 = shard_object_path(store.root(), licence, 2);
  test::write_bytes(shard2, "l", fs::perms(0444));
  fs::remove(deployment / licence.path);
  fs::create_hard_link(shard2, deployment / licence.path);
  // The file does share shard 2's inode, but the search counts up from 0 and ends at the first
  // missing number.
  EXPECT_EQ(find(licence).error().message,
            "runtime file is not hardlinked to a verified content object: payload/LICENSE.txt");

  // The object is the first candidate, so its write bit ends the search before any shard is looked
  // at.
  fs::permissions(object, fs::perms(0644));
  EXPECT_EQ(find(licence).error().message,
            "content object is writable: " + object.native());

  // The deployed file is only compared with a candidate that passed its checks: a missing file
  // behind a writable object is the object's fault, and with no object or shard left at all it is
  // the not-hardlinked finding; only a sound candidate meets the missing file as an I/O error.
  fs::remove(deployment / licence.path);
  EXPECT_EQ(find(licence).error().message,
            "content object is writable: " + object.native());
  fs::permissions(object, fs::perms(0444));
  EXPECT_EQ(find(licence).error().message,
            "runtime store I/O failed: No such file or directory");
  // With the object and shard 0 gone the search ends at once; shard 2 is still on disk but lies
  // behind the gap.
  fs::remove(object);
  fs::remove(shard0);
  EXPECT_EQ(find(licence).error().message,
            "runtime file is not hardlinked to a verified content object: payload/LICENSE.txt");
}

TEST_F(ObjectStore, ScanSealsObjectsAndDeletesTemporaries) {
  fs::path object = store.write_object("alpha", false);
  fs::permissions(object, fs::perms(0644));
  // This shard has no base object and no lower-numbered shards beside it, and the scan accepts it
  // all the same.
  fs::path shard = store.objects() / "executable" / (test::sha256_hex("beta") + "-shard-00000003");
  test::write_bytes(shard, "beta", fs::perms(0644));
  test::write_bytes(store.objects() / "data/.tmpAbC123", "half", fs::perms(0444));
  // The bare prefix with nothing after it also counts as a temporary and is deleted.
  test::write_bytes(store.objects() / "data/.tmp", "half", fs::perms(0444));

  ASSERT_EQ(text_of(scan_content_objects(store.root())), "ok");
  EXPECT_TRUE(test::is_read_only(object));
  EXPECT_TRUE(test::is_read_only(shard));
  EXPECT_EQ(names("data"), std::vector<std::string>{test::sha256_hex("alpha")});
}

TEST_F(ObjectStore, ScanRefusesWhatDoesNotBelong) {
  const std::string sha = test::sha256_hex("alpha");
  struct Case {
    std::string rel;  // below objects/
    bool directory;
    std::string message;  // with {path} for the entry's path
  };
  // Differs from a valid shard name only in the capital A, since the number must be in lowercase
  // hex.
  std::string upper_shard = sha + "-shard-0000000A";
  const std::vector<Case> cases = {
      {"misc", true, "unexpected entry in content-object directory: {path}"},
      {"data/" + upper_shard, false, "unexpected file in content-object directory: {path}"},
      {"data/" + sha.substr(0, 63), false, "unexpected file in content-object directory: {path}"},
      {"data/" + sha.substr(0, 63) + "G", false, "unexpected file in content-object directory: {path}"},
      {"data/" + sha, true, "content-store object is not a regular file: {path}"},
      {"executable/" + test::sha256_hex("other"), false, "content-store object name/hash mismatch: {path}"},
      {"data/" + sha + "-shard-00000000", false, "ok"},
  };
  for (const auto& c : cases) {
    fs::path path = store.objects() / c.rel;
    if (c.directory) {
      fs::create_directory(path);
    } else {
      // Every file gets the bytes "alpha", so names built from its digest match and the one built
      // from "other" gives the name and hash mismatch.
      test::write_bytes(path, "alpha");
    }
    std::string expected = c.message;
    // The 6 is the length of "{path}"; a message without it, such as "ok", is left as it is.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.native());
    EXPECT_EQ(text_of(scan_content_objects(store.root())), expected) << c.rel;
    // Takes the entry away again, directories included as they are empty, so each scan meets only
    // its own case.
    fs::remove(path);
  }
  // The link leads back to the directory that contains it; it is refused as a link before its
  // target matters.
  fs::create_symlink(store.objects() / "data", store.objects() / "data/" / sha);
  EXPECT_EQ(text_of(scan_content_objects(store.root())),
            "symbolic links are forbidden in runtime storage: " + (store.objects() / "data" / sha).native());
}

TEST_F(ObjectStore, ScanRefusesAnObjectOverTheFileSizeLimit) {
  // One byte over 2 GiB, allocated rather than written: quick, and not sparse, which the scan
  // would refuse first.
  const fs::path object = store.objects() / "data" / test::sha256_hex("large");
  // The 0444 mode applies to later opens, so this descriptor can still allocate while the file is
  // read-only from the start.
  platform::UniqueFd fd(::open(object.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
  ASSERT_TRUE(fd) << std::strerror(errno);
  // posix_fallocate returns its error number and does not set errno, so the result has to be kept
  // for the message.
  if (const int error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(kMaxStoredObjectBytes + 1)); error != 0) {
    GTEST_SKIP() << "this file system cannot allocate the file: " << std::strerror(error);
  }
  // Closes the file before the scan opens it by name.
  fd.reset();
  // The name is the digest of "large" and the file holds zeros, so this message also shows that
  // the size is judged before any hashing.
  EXPECT_EQ(text_of(scan_content_objects(store.root())),
            "content-store object exceeds the file-size limit: " + object.native());
}

}  // namespace
}  // namespace qor::store
