// Deployment verification: receipts within their bounds, identity paths, file counts, hard links,
// and the parallel hashing of objects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "platform/files/dirs.hpp"
#include "store/deployment_files.hpp"
#include "store/deployment_verify.hpp"
#include "store/receipts.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::StoreBuilder;
using test::TempDir;
using test::text_of;

// The tests build a store in a temporary folder, deploy a runtime into it, change one thing and
// compare the exact text of the refusal. A test on this fixture starts from its own new
// deployment, so damage done by one cannot reach another. The helpers enter at different depths:
// verify runs the whole check from the path, while check_files, check_receipts and count_files
// open the deployment folder and run one part of it. A fault can therefore be shown both where it
// is found and as the whole check words it. The tests outside the fixture build their own stores
// or call a single function directly.
class Deployment : public ::testing::Test {
 protected:
  void SetUp() override { deployment = store.deploy(runtime); }

  // Takes the path as an argument instead of using the member, so that a deployment at another
  // place can be checked against the same trusted keys.
  Result<VerifiedDeployment> verify(const fs::path& path) { return verify_deployment(store.root(), path, runtime.trusted()); }

  // Entries as publication makes them: every file with its object.
  std::vector<LinkedEntry> entries() const {
    std::vector<LinkedEntry> out;
    // The object path is derived from the record, so two records of the same content get the same
    // source. RecordsSharingAnObjectMustAgree relies on this.
    for (const auto& record : runtime.manifest().files) out.push_back({record, content_object_path(store.root(), record)});
    return out;
  }

  // The link counts and the cache start empty on each call and end with it. A test can therefore
  // change a file between two calls without the second one being answered from what the first had
  // hashed.
  Status check_files(const std::vector<LinkedEntry>& list) {
    QOR_TRY(StorageDir dir, open_storage_directory(deployment, "deployment directory"));
    LinkCountMap counts;
    VerificationCache cache;
    return verify_deployment_files(dir, list, {.link_counts = &counts, .cache = &cache});
  }
  Status check_files() { return check_files(entries()); }

  // The expected identity comes from the fixture in memory, not from the receipts on disk. An
  // altered manifest is therefore reported here as a mismatch with that identity, while verify
  // reports it as a failed signature.
  Status check_receipts() {
    QOR_TRY(StorageDir dir, open_storage_directory(deployment, "runtime deployment"));
    LinkCountMap counts;
    VerificationCache cache;
    return check_deployment_receipts(store.root(), dir, runtime.authenticated(),
                                     {.link_counts = &counts, .cache = &cache});
  }

  // Runs the walk alone, with no records to compare, so what it refuses is seen apart from hashing
  // and from the expected total.
  Result<std::uint64_t> count_files() {
    QOR_TRY(StorageDir dir, open_storage_directory(deployment, "deployment directory"));
    return count_deployment_files(dir);
  }

  // Replaces a deployed file by a read-only copy of the same bytes.
  void replace_by_copy(const std::string& rel) {
    std::string bytes = test::read_file(deployment / rel);
    // Removing the name first drops the hard link, so the write below creates a separate file. Its
    // bytes and read-only mode match the object's, which leaves the missing link as the only
    // difference to find.
    fs::remove(deployment / rel);
    test::write_bytes(deployment / rel, bytes, fs::perms(0444));
  }

  // The order of these members matters: store is built from tmp, so tmp must be declared first,
  // and it is then destroyed last, after the store that lives in it.
  TempDir tmp;
  StoreBuilder store{tmp / "store"};
  test::FixtureRuntime runtime = test::make_runtime();
  fs::path deployment;
};

TEST_F(Deployment, BuiltStoreVerifies) {
  auto verified = verify(deployment);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->path, deployment);
  EXPECT_EQ(verified->manifest_sha256, test::sha256_hex(runtime.signed_manifest.manifest_bytes));
  EXPECT_EQ(verified->runtime.manifest, runtime.manifest());
  EXPECT_EQ(text_of(check_files()), "ok");
  EXPECT_EQ(text_of(check_receipts()), "ok");
}

TEST_F(Deployment, SharedContentIsHashedOnceAndLinkCountsAreRecorded) {
  LinkCountMap counts;
  VerificationCache cache;
  ASSERT_TRUE(verify_installed_deployment(store.root(), deployment, runtime.trusted(),
                                          {.link_counts = &counts, .cache = &cache}));
  // Four files, two of one content: three objects.
  fs::path shared = store.object_path("print('same')\n", false);
  // The cache holds one entry for each object, not for each file: 4 files less 1 repeated content
  // gives 3.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.contains(shared));
  // The count includes the object's own name: 1 for the object and 2 for the deployed files that
  // share it make 3.
  EXPECT_EQ(counts.at(shared), 3u);
}

TEST_F(Deployment, CopyInsteadOfHardLinkIsRefused) {
  replace_by_copy("payload/lib/a.py");
  // The same fault has two wordings: the file check speaks of "its object", the whole check of "a
  // verified content object". Code that matches on either text must know which entry point it
  // called.
  EXPECT_EQ(text_of(check_files()), "runtime file is not hardlinked to its object: payload/lib/a.py");
  EXPECT_EQ(text_of(verify(deployment)),
            "runtime file is not hardlinked to a verified content object: payload/lib/a.py");
}

TEST_F(Deployment, LinkedRuntimeFolderIsRefusedAsALink) {
  const auto& m = runtime.manifest();
  fs::path id_dir = store.root() / "runtimes" / m.runtime_id;
  // The folder is moved and linked back under its old name, so every file is still reachable at
  // the same path with the same bytes. Only the link itself can cause the refusal, and the message
  // names the link rather than the deployment below it.
  fs::rename(id_dir, tmp / "moved-id");
  fs::create_directory_symlink(tmp / "moved-id", id_dir);
  EXPECT_EQ(text_of(verify(deployment)), "symbolic links are forbidden in runtime storage: " + id_dir.native());
}

TEST_F(Deployment, FileCountCoversEveryFolderIncludingReceipts) {
  // The expected total is the manifest's files plus the three receipts: manifest.json,
  // manifest.sig and publisher.pub. With the four default files that is 7; one stray file makes it
  // 8 and one lost receipt makes it 6.
  const std::string n3 = std::to_string(runtime.manifest().files.size() + 3);
  const std::string n4 = std::to_string(runtime.manifest().files.size() + 4);
  const std::string n2 = std::to_string(runtime.manifest().files.size() + 2);
  // Folders do not count, not even empty nested ones, so the total stays as expected.
  fs::create_directories(deployment / "payload/empty/deeper");
  EXPECT_EQ(text_of(check_files()), "ok");

  // One stray file in each area: the payload, the receipts folder and the top of the deployment.
  // Each is removed before the next, or the count would rise by more than one.
  for (const char* stray : {"payload/lib/stray.txt", "qorruntime/extra", "stray"}) {
    test::write_bytes(deployment / stray, "x");
    EXPECT_EQ(text_of(check_files()), "deployment file-count mismatch: expected " + n3 + ", got " + n4) << stray;
    EXPECT_EQ(text_of(verify(deployment)), "deployment file-count mismatch: expected " + n3 + ", got " + n4) << stray;
    fs::remove(deployment / stray);
  }
  fs::remove(deployment / "qorruntime/publisher.pub");
  EXPECT_EQ(text_of(check_files()), "deployment file-count mismatch: expected " + n3 + ", got " + n2);
}

TEST_F(Deployment, WalkRefusesLinksSpecialAndSparseFiles) {
  // Each kind of entry is put at this same path in turn, so the previous one has to be removed
  // first. Each would also be one entry too many, but the walk refuses its kind before the totals
  // are compared.
  fs::path at = deployment / "payload/odd";
  fs::create_symlink(deployment / "payload/LICENSE.txt", at);
  EXPECT_EQ(text_of(check_files()), "symbolic links are forbidden in runtime storage: " + at.native());
  fs::remove(at);
  // A FIFO is neither a regular file nor a folder. It is refused under the reparse point text,
  // although this is a POSIX system.
  ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
  EXPECT_EQ(text_of(check_files()), "Windows reparse points are forbidden in runtime storage: " + at.native());
  fs::remove(at);
  test::write_bytes(at, "");
  // Growing an empty file to 1 MiB (1 << 20 = 1048576 bytes) without writing any data leaves a
  // hole, which is what makes the file sparse.
  fs::resize_file(at, 1 << 20);
  EXPECT_EQ(text_of(check_files()), "Windows sparse files are forbidden in runtime storage: " + at.native());
  fs::remove(at);
  // The link points to the temporary folder that holds the store and so the deployment itself. A
  // walk that followed it would come back to the same link, so it must be refused and not entered.
  fs::create_directory_symlink(tmp.path(), at);
  EXPECT_EQ(text_of(count_files()), "symbolic links are forbidden in runtime storage: " + at.native());
}

TEST_F(Deployment, RequiresTheReadOnlyMarkOnObjectsFilesAndReceipts) {
  fs::path object = store.object_path("licence text\n", false);
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  // The deployed file and its object are one file and share the mark.
  EXPECT_EQ(text_of(check_files()), "content object is writable: " + object.native());
  EXPECT_EQ(text_of(verify(deployment)), "content object is writable: " + object.native());
  // The object is made read-only again, so that the signature receipt is the only writable file in
  // the next step.
  fs::permissions(object, fs::perms(0444));

  fs::path sig = deployment / "qorruntime/manifest.sig";
  fs::permissions(sig, fs::perms(0644));
  EXPECT_EQ(text_of(verify(deployment)), "signature receipt is writable: " + sig.native());
}

TEST_F(Deployment, ReceiptsAreComparedWithinTheSignedLength) {
  fs::path manifest = deployment / "qorruntime/manifest.json";
  // One byte more than the signed manifest is enough to pass the read bound, so the receipt is
  // refused for its length before its content matters. The whole check starts from the bytes on
  // disk instead, and reports the same change as a failed verification.
  test::append_bytes(manifest, " ");
  EXPECT_EQ(text_of(check_receipts()), "manifest receipt exceeded its read bound: " + manifest.native());
  EXPECT_TRUE(text_of(verify(deployment)).starts_with("installed receipt verification failed: ")) << text_of(verify(deployment));

  // The right length with other bytes: the last byte "}" becomes "]".
  std::string bytes = runtime.signed_manifest.manifest_bytes;
  bytes.back() = ']';
  test::write_bytes(manifest, bytes, fs::perms(0444));
  EXPECT_EQ(text_of(check_receipts()), "manifest receipt does not match the signed runtime identity");

  fs::remove(manifest);
  EXPECT_EQ(text_of(verify(deployment)),
            "manifest receipt is missing at " + manifest.native() + ": No such file or directory");
  // An empty receipt is told apart from a missing one: the file exists, but zero is not a valid
  // length.
  test::write_bytes(manifest, "", fs::perms(0444));
  EXPECT_EQ(text_of(verify(deployment)), "manifest receipt has an invalid type or byte length: " + manifest.native());
}

TEST_F(Deployment, ReceiptsAreReadWithinTheirBoundsAndMustBeReadOnly) {
  fs::path file = tmp / "receipt";
  test::write_bytes(file, std::string(256, 'k'), fs::perms(0444));
  // The bound is inclusive: 256 bytes pass with a bound of 256 and are refused with 255.
  EXPECT_EQ(*read_receipt_file(file, 256, "signature receipt", true), std::string(256, 'k'));
  EXPECT_EQ(text_of(read_receipt_file(file, 255, "signature receipt", true)),
            "signature receipt has an invalid type or byte length: " + file.native());
  fs::permissions(file, fs::perms(0644));
  EXPECT_EQ(text_of(read_receipt_file(file, 256, "signature receipt", true)), "signature receipt is writable: " + file.native());
  // The last argument decides whether the read-only mark is required. The same writable file is
  // refused with true and read with false.
  EXPECT_TRUE(read_receipt_file(file, 256, "signature receipt", false));
  // The comparison works from an open folder and a name inside it; the full path is passed as well
  // and is the one that appears in the message.
  auto folder = platform::open_parent(file);
  ASSERT_TRUE(folder);
  // The expected text is one byte shorter than the file, so two things are wrong at once. The
  // writable mode is the one reported.
  EXPECT_EQ(text_of(compare_receipt_file_at(folder->fd.get(), folder->name, file, std::string(255, 'k'),
                                            "signature receipt", 256)),
            "signature receipt is writable: " + file.native());
}

TEST_F(Deployment, DeploymentOutsideItsIdentityPathIsRefused) {
  // Only the version folder differs from the signed identity; the runtime id and the last path
  // component are kept. The copy is a complete deployment, so its place is the only ground for
  // refusing it.
  fs::path copy = store.root() / "runtimes" / runtime.manifest().runtime_id / "9.9.9" /
                  deployment.filename();
  store.deploy(runtime, copy);
  EXPECT_EQ(text_of(verify(copy)), "installed runtime is outside its signed identity path: expected " +
                                       deployment.native() + ", got " + copy.native());
  EXPECT_TRUE(verify(deployment));
}

// The objects are hashed from the records as soon as they are read, before the signature is
// proved: records altered after signing still fail on the signature, and a digest that is no
// digest (here one that climbs out of the store) is refused by the manifest's own rules.
TEST_F(Deployment, RecordsAlteredAfterSigningFailOnTheirSignatureFirst) {
  const fs::path receipt = deployment / "qorruntime/manifest.json";
  auto rewrite = [&](const std::string& bytes) {
    fs::remove(receipt);
    // The new receipt is read-only like the one it replaces, so that a writable receipt cannot be
    // the reason for the failure.
    test::write_bytes(receipt, bytes, fs::perms(0444));
  };
  formats::RuntimeManifest altered = runtime.manifest();
  altered.files[0].sha256 = std::string(64, 'a');  // names an object that does not exist
  // The altered manifest is encoded in canonical form and is well formed. What no longer fits is
  // the signature, which stays as it was made for the old bytes.
  auto bytes = formats::encode_canonical_manifest(altered);
  ASSERT_TRUE(bytes) << bytes.error().message;
  rewrite(*bytes);
  EXPECT_EQ(text_of(verify(deployment)), "installed receipt verification failed: manifest signature verification failed");

  std::string climbing = runtime.signed_manifest.manifest_bytes;
  const std::string digest = runtime.manifest().files[0].sha256;
  // The replacement is as long as the digest: 16 steps up of 3 characters and 16 more characters
  // make 64. The manifest keeps its length, so the refusal has to come from its content. Only the
  // first occurrence changes; a record that shares the digest keeps it.
  climbing.replace(climbing.find(digest), digest.size(), "../../../../../../../../../../../../../../../../etc/passwd000000");
  rewrite(climbing);
  EXPECT_TRUE(text_of(verify(deployment)).starts_with("installed receipt verification failed: "))
      << text_of(verify(deployment));
}

// Objects large enough for hashing threads of their own: they are hashed while the receipts are
// proved, and a proof that fails meanwhile stops them before the records go.
TEST(DeploymentHashedAhead, APassingAndAFailingProofOfLargeObjects) {
  TempDir tmp;
  StoreBuilder store{tmp / "store"};
  std::vector<test::PayloadFile> files = test::default_payload();
  // Each file repeats a different letter, so the three do not share an object: three objects of 4
  // MiB (4 << 20 = 4194304 bytes) are added to the small default ones.
  for (char c : {'x', 'y', 'z'}) files.push_back({std::string("payload/big/") + c + ".bin", std::string(4 << 20, c)});
  const test::FixtureRuntime runtime = test::make_runtime(files);
  const fs::path deployment = store.deploy(runtime);
  auto verified = verify_deployment(store.root(), deployment, runtime.trusted());
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->runtime.manifest, runtime.manifest());

  formats::RuntimeManifest altered = runtime.manifest();
  // This digest names no object in the store, so hashing ahead has a fault of its own to meet. The
  // signature failure must still be the one reported.
  altered.files.back().sha256 = std::string(64, 'b');
  auto bytes = formats::encode_canonical_manifest(altered);
  ASSERT_TRUE(bytes) << bytes.error().message;
  const fs::path receipt = deployment / "qorruntime/manifest.json";
  fs::remove(receipt);
  test::write_bytes(receipt, *bytes, fs::perms(0444));
  EXPECT_EQ(text_of(verify_deployment(store.root(), deployment, runtime.trusted())),
            "installed receipt verification failed: manifest signature verification failed");
}

TEST_F(Deployment, UntrustedPublisherFailsReceiptVerification) {
  // The deployment on disk stays untouched; only the trusted keys come from another runtime. The
  // refusal therefore rests on who signed, not on what is stored.
  auto other = test::make_runtime(test::default_payload(), {}, 9);
  auto verified = verify_deployment(store.root(), deployment, other.trusted());
  EXPECT_TRUE(text_of(verified).starts_with("installed receipt verification failed: ")) << text_of(verified);
}

// Without shared content every link is settled by the look the hashing took at each object; a
// file linked to a shard, a copy, a changed object and a stray file still take their own turn.
// Below a folder that is gone the file is named with the system's text; a linked folder is refused
// as a link, named by the folder.
TEST(StorageFileBelow, AMissingFolderNamesTheFileAndALinkedOneTheFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "root/real");
  fs::create_directory_symlink(tmp / "root/real", tmp / "root/linked");
  auto root = open_storage_directory(tmp / "root", "test root");
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(text_of(check_storage_file_below(*root, "gone/deeper/file.bin", "test file", 1)),
            "test file is missing at " + (tmp / "root/gone/deeper/file.bin").native() + ": No such file or directory");
  // The folder behind the link holds no file.bin. Following the link would give the "missing"
  // text, so this message shows that the link was refused before the file was looked up.
  EXPECT_EQ(text_of(check_storage_file_below(*root, "linked/file.bin", "test file", 1)),
            "symbolic links are forbidden in runtime storage: " + (tmp / "root/linked").native());
}

TEST(DistinctContentDeployment, VerifiesOnTheHashingsLookAndEveryFaultKeepsItsMessage) {
  const std::vector<test::PayloadFile> files = {
      {"payload/LICENSE.txt", "licence text\n", false},
      {"payload/lib/a.py", "print('a')\n", false},
      {"payload/lib/b.py", "print('b')\n", false},
      {"payload/python/python.exe", "#!/bin/sh\nexec python3 \"$@\"\n", true},
  };
  const test::FixtureRuntime runtime = test::make_runtime(files);
  const auto& records = runtime.manifest().files;
  // The record is looked up by path because the manifest keeps its files in canonical order, which
  // need not be the order of the list above.
  const auto at = std::find_if(records.begin(), records.end(), [](auto& r) { return r.path == "payload/lib/b.py"; });
  ASSERT_NE(at, records.end());
  const FileRecord& b = *at;
  // Both functions get the store and the deployment path, because each case runs in a temporary
  // folder of its own and a message that names a path can only be built once that folder exists.
  struct Case {
    const char* what;
    std::function<void(const StoreBuilder&, const fs::path&)> change;
    std::function<std::string(const StoreBuilder&, const fs::path&)> expected;
  };
  const std::vector<Case> cases = {
      {"untouched", [](auto&, auto&) {}, [](auto&, auto&) { return std::string("ok"); }},
      {"linked to its first shard",
       [&](const StoreBuilder& store, const fs::path& deployment) {
         // The shard is written by hand with the right bytes and the deployed name is linked to it
         // instead of to the content object. Shard 0 is thus accepted as a source besides the
         // content object.
         const fs::path shard = shard_object_path(store.root(), b, 0);
         test::write_bytes(shard, "print('b')\n", fs::perms(0444));
         fs::remove(deployment / b.path);
         fs::create_hard_link(shard, deployment / b.path);
       },
       [](auto&, auto&) { return std::string("ok"); }},
      {"a copy", [&](auto&, const fs::path& deployment) {
         fs::remove(deployment / b.path);
         test::write_bytes(deployment / b.path, "print('b')\n", fs::perms(0444));
       },
       [&](auto&, auto&) { return "runtime file is not hardlinked to a verified content object: " + b.path; }},
      {"a changed object",
       [&](const StoreBuilder& store, auto&) {
         const fs::path object = content_object_path(store.root(), b);
         fs::permissions(object, fs::perms(0644));
         // The new text has the same length as the old one, so the size still agrees and only the
         // hash can reveal the change. The mode goes back to read-only, or the writable check
         // could answer instead.
         test::write_bytes(object, "print('B')\n", fs::perms(0444));
       },
       [&](const StoreBuilder& store, auto&) {
         return "content object hash mismatch: " + content_object_path(store.root(), b).native();
       }},
      {"a stray file", [](auto&, const fs::path& deployment) { test::write_bytes(deployment / "payload/stray", "x"); },
       [](auto&, auto&) { return std::string("deployment file-count mismatch: expected 7, got 8"); }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    StoreBuilder store(tmp / "store");
    const fs::path deployment = store.deploy(runtime);
    c.change(store, deployment);
    EXPECT_EQ(text_of(verify_deployment(store.root(), deployment, runtime.trusted())), c.expected(store, deployment))
        << c.what;
  }
}

TEST(DeploymentRecord, ManifestIdentityAndPathMustMatch) {
  auto runtime = test::make_runtime();
  auto authenticated = runtime.authenticated();
  // The record is put together by hand and the paths need not exist: the check compares values
  // only. The path is tested first with a matching digest, then the digest with a matching path.
  VerifiedDeployment record{"/s/runtimes/x", authenticated.manifest_sha256, authenticated};
  EXPECT_EQ(text_of(check_deployment_record(record, authenticated, "/s/runtimes/x")), "ok");
  EXPECT_EQ(text_of(check_deployment_record(record, authenticated, "/s/runtimes/y")),
            "installed runtime path does not match its signed identity: expected /s/runtimes/y, got /s/runtimes/x");
  record.manifest_sha256 = std::string(64, '0');
  EXPECT_EQ(text_of(check_deployment_record(record, authenticated, "/s/runtimes/x")),
            "installed runtime manifest identity does not match verification");
}

TEST_F(Deployment, RecordsSharingAnObjectMustAgree) {
  auto list = entries();
  // lib/a.py and lib/b.py (the first two in canonical order) share an object; the second claims
  // another size.
  ASSERT_EQ(list[0].source, list[1].source);
  // Only the list in memory changes; the object and both deployed files stay intact. The conflict
  // has to be found by comparing the records with each other.
  list[1].record.size += 1;
  EXPECT_EQ(text_of(check_files(list)),
            "one content object has conflicting signed records: " + list[0].source.native());
}

TEST(VerificationWorkers, PlanFollowsParallelismObjectsAndTheCap) {
  struct Case {
    unsigned parallelism;
    std::size_t objects;
    WorkerPlan plan;
  };
  // A plan is the number of workers and the objects for each, rounded up. For 16 and 10 the cap of
  // 4 workers applies, and 10 / 4 gives chunks of 3. For 2 and 7 the chunks hold 4. There are no
  // more workers than objects (8 and 3 give 3), a parallelism of 0 still gives one worker, and no
  // objects give no workers.
  for (const Case& c : std::vector<Case>{{16, 10, {4, 3}}, {8, 3, {3, 1}}, {8, 10, {4, 3}}, {0, 5, {1, 5}},
                                         {2, 7, {2, 4}}, {4, 1, {1, 1}}, {4, 0, {0, 0}}}) {
    EXPECT_EQ(plan_verification_workers(c.parallelism, c.objects), c.plan) << c.parallelism << "/" << c.objects;
  }
}

TEST(VerificationWorkers, FirstFailureInChunkOrderWins) {
  TempDir tmp;
  std::vector<std::pair<fs::path, FileRecord>> objects;
  for (int i = 0; i < 10; ++i) {
    std::string content = "object " + std::to_string(i);
    fs::path path = tmp / ("o" + std::to_string(i));
    test::write_bytes(path, content, fs::perms(0444));
    objects.push_back({path, {"payload/" + std::to_string(i), content.size(), test::sha256_hex(content), false}});
  }
  EXPECT_EQ(text_of(verify_objects_in_parallel(objects, 3)), "ok");

  // "object X" is as long as "object 9", so the size check passes and only the hash fails.
  test::write_bytes(objects[9].first, "object X", fs::perms(0444));  // last chunk
  fs::permissions(objects[4].first, fs::perms(0644));                  // second chunk
  // Two objects are bad now. The one earlier in the list is reported whichever thread finishes
  // first, which keeps the message the same from run to run.
  EXPECT_EQ(text_of(verify_objects_in_parallel(objects, 3)), "content object is writable: " + objects[4].first.native());
  EXPECT_EQ(text_of(verify_objects_in_parallel(objects, 10)), "content object is writable: " + objects[4].first.native());
  // With object 4 repaired, the failure of object 9 appears. It was there in the calls above,
  // hidden by the earlier one.
  fs::permissions(objects[4].first, fs::perms(0444));
  EXPECT_EQ(text_of(verify_objects_in_parallel(objects, 3)), "content object hash mismatch: " + objects[9].first.native());
}

}  // namespace
}  // namespace qor::store
