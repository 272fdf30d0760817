// The restart checkpoint: its key and the key's protected file, the sealed envelope and its
// bounds, the record's identity rules and canonical form, the state folder's safe form, and the
// build, revalidation and invalidation over the change fence.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/checkpoint_fence.hpp"
#include "broker/checkpoint_files.hpp"
#include "broker/checkpoint_key.hpp"
#include "checkpoint_fixture.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "support/ascii_case.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;
using test::CheckpointRoot;

// Uses lstat so that a link would report itself and not its target. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type, so a plain folder compares equal to
// 0700. If lstat fails the test is marked failed and the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Follows links, unlike mode_of, and gives the number that the checkpoint record keeps as a file
// reference. The build test compares recorded references with this.
std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A record that the identities of CheckpointRoot accept, without any file behind it.
CheckpointData valid_record() {
  // The numeric fields from the image reference to next_usn run from 11 to 16 without a repeat, so
  // two fields swapped by the encoder would show in the encoded text. The numbers 17 and 18 stand
  // both in roots and in directory_references, as a real build records its roots in both places.
  CheckpointData data;
  data.format = std::string(kCheckpointFormat);
  data.format_version = kCheckpointFormatVersion;
  data.manager_sha256 = test::kManagerPin;
  data.runtime_volume_sha256 = test::kImageDigest;
  data.runtime_volume_file_reference = 11;
  data.runtime_store_volume_serial = 12;
  data.runtime_store_file_reference = 13;
  data.volume_serial = 14;
  data.journal_id = 15;
  data.next_usn = 16;
  data.roots = {{"runtime-store", 17}, {"runtimes", 18}};
  data.directory_references = {17, 18, 19};
  data.catalog = test::sample_catalog();
  return data;
}

// A checkpoint file as the state writes it, for a test to change.
json::Value written_envelope(const CheckpointRoot& root) {
  // write_checkpoint takes the invented references of valid_record, so writing checks the record
  // against the pins and not against the files on disk. That lets the envelope tests run without a
  // build and without waiting for the fixture to age.
  auto state = root.open();
  EXPECT_TRUE(state->write_checkpoint(valid_record()));
  auto value = json::parse(test::read_file(root.checkpoint_file()));
  EXPECT_TRUE(value);
  return *value;
}

// Removing first gives the path a new file whose rights come from the umask, not from the file it
// replaces. A test that cares about the mode has to set it afterwards.
void replace_file(const fs::path& path, std::string_view text) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << text;
}

// Whether a fresh state over root reads the checkpoint file back.
std::string read_back(const CheckpointRoot& root) {
  // Opening a new state makes it load the key from the protected file again, so "verified" also
  // shows that the key survived. An error gives "refused", a success with nothing in it gives
  // "absent", and only a record that passed the checks gives "verified".
  auto state = root.open();
  auto read = state->read_checkpoint();
  if (!read) return "refused";
  return *read ? "verified" : "absent";
}

// A protector whose blobs are the secret itself, and which can be told to open them to anything.
class FakeProtector final : public platform::SecretProtector {
 public:
  // Returns the secret unchanged as its own blob. A non-empty protect_failure turns the call into
  // an error with that text, which is how a host unable to protect keys is played.
  Result<Bytes> protect(std::string_view, ByteView secret) override {
    if (!protect_failure.empty()) return fail(protect_failure);
    return Bytes(secret.begin(), secret.end());
  }
  Result<Bytes> unprotect(std::string_view, ByteView blob) override {
    // Once set, opens_to wins over whatever the blob holds, so a test can make a well-formed key
    // file open to a secret of the wrong length.
    if (opens_to) return *opens_to;
    return Bytes(blob.begin(), blob.end());
  }
  std::optional<Bytes> opens_to;
  std::string protect_failure;
};

// Opens the same root twice, as two runs of the broker would. The second open must find the first
// one's key, or the seal on the stored record would not verify and stored() would be empty.
TEST(Checkpoint, TheKeyIsMadeOnceAndKeptOnlyAsTheProtectorsBlob) {
  CheckpointRoot root;
  auto first = root.open();
  const fs::path key_file = root.state_root() / "checkpoint-key.dpapi";
  EXPECT_EQ(mode_of(root.state_root()), 0700u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_TRUE(test::read_file(key_file).starts_with("QSP1K"));
  ASSERT_TRUE(first->write_checkpoint(valid_record()));
  // The same key after a restart: the checkpoint verifies and is held.
  auto second = root.open();
  ASSERT_TRUE(second->stored().value());
  // Comparing the encoded forms compares the whole sealed record at once.
  EXPECT_EQ(encode_checkpoint_data(*second->stored().value()), encode_checkpoint_data(valid_record()));
  EXPECT_TRUE(root.diagnostics->empty());
  // Nothing else is left in the state root.
  std::vector<std::string> names;
  // The directory iterator gives entries in no fixed order, hence the sort. The exact list also
  // shows that no temporary file outlives a successful write.
  for (const auto& entry : fs::directory_iterator(root.state_root())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"checkpoint-key.dpapi", "verified-catalog-v2.json"}));
}

TEST(Checkpoint, AnUnusableKeyIsReplacedSilentlyAndTheOldCheckpointCountsAsAbsent) {
  struct Case {
    const char* name;
    // Left unset, the blob written by the first open stays in place and the case turns on another
    // field alone.
    std::optional<std::string> blob;      // the key file's new content
    std::optional<std::size_t> opens_to;  // what the protector gives back
    mode_t mode = 0600;                   // the key file's rights, its blob still valid
    bool another_owner = false;           // the key file handed to another user (needs root)
  };
  const std::vector<Case> cases = {
      {"an empty key file", "", std::nullopt},
      {"a key file of 4,097 bytes", std::string(4097, 'k'), std::nullopt},
      {"a key file that does not unprotect", "QSP1Kgarbage-garbage-garbage-garbage", std::nullopt},
      {"a protector returning 31 bytes", {}, 31},
      {"a protector returning 33 bytes", {}, 33},
      {"a key file its group may read", {}, std::nullopt, 0640},
      {"a key file others may write", {}, std::nullopt, 0602},
      {"a key file of another user", {}, std::nullopt, 0600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Handing a file to another user needs root, so this one case is passed over in an ordinary
    // run while the others still count.
    if (c.another_owner && ::geteuid() != 0) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
    CheckpointRoot root;
    auto fake = std::make_shared<FakeProtector>();
    // The protector has to be swapped before the first open, because that open makes the key and
    // its blob. Both opens then go through the same object, which setup() shares.
    if (c.opens_to) root.protector = fake;
    ASSERT_TRUE(root.open()->write_checkpoint(valid_record()));
    const fs::path key_file = root.state_root() / "checkpoint-key.dpapi";
    const std::string old_key = test::read_file(key_file);
    // Set only after the first checkpoint is written, so the original key is made and used
    // normally. From here the protector returns 31 or 33 bytes, each of value 7, and the next open
    // has to reject a secret of that length.
    if (c.opens_to) fake->opens_to = Bytes(*c.opens_to, 7);
    if (c.blob) replace_file(key_file, *c.blob);
    // Comes after replace_file, whose new file has umask rights. With 0600 restored, a case about
    // the blob is refused for its content and not for its mode.
    ASSERT_EQ(::chmod(key_file.c_str(), c.mode), 0);
    if (c.another_owner) {
      ASSERT_EQ(::chown(key_file.c_str(), 65534, 65534), 0);
    }
    auto state = CheckpointState::open(root.state_root(), root.identities(), root.setup());
    ASSERT_TRUE(state) << state.error().message;
    // The checkpoint file itself was not touched. It no longer counts because its seal was made
    // with the old key and cannot verify under the new one.
    EXPECT_FALSE((*state)->stored().value());
    EXPECT_TRUE(fs::exists(root.checkpoint_file()));  // a refused file stays until replaced
    EXPECT_NE(test::read_file(key_file), old_key);
    // The new key is ours alone, whatever the old file was.
    struct stat st {};
    ASSERT_EQ(::lstat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(root.diagnostics->empty());
  }
}

TEST(Checkpoint, AKeyThatCannotBeProtectedLeavesNoCheckpointState) {
  CheckpointRoot root;
  auto fake = std::make_shared<FakeProtector>();
  fake->protect_failure = "systemd-creds encrypt failed: no host key";
  root.protector = fake;
  // A failed protect makes the whole open fail, with the protector's text appended to the broker's
  // own. The key file must not be left behind, since a later open would otherwise find a key that
  // was never protected.
  auto state = CheckpointState::open(root.state_root(), root.identities(), root.setup());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, "Could not protect Runtime Broker checkpoint key: systemd-creds encrypt failed: no host key");
  EXPECT_FALSE(fs::exists(root.state_root() / "checkpoint-key.dpapi"));
}

TEST(Checkpoint, TheSealCoversValuesNotLayout) {
  CheckpointRoot root;
  const json::Value envelope = written_envelope(root);
  EXPECT_EQ(read_back(root), "verified");
  const std::string compact = test::read_file(root.checkpoint_file());
  EXPECT_TRUE(compact.starts_with(R"({"data":{"format":"qor-runtime-broker-checkpoint","formatVersion":2,)")) << compact;
  // No string in valid_record contains a space, so a single space anywhere in the file would mean
  // layout had been written.
  EXPECT_EQ(compact.find(' '), std::string::npos);

  // Pretty-printed, members of the record reordered, the seal in upper case: still verified.
  replace_file(root.checkpoint_file(), json::to_pretty(envelope) + "\n\t\r\n");
  EXPECT_EQ(read_back(root), "verified");
  // Reversing the record's members changes the bytes but no value. It verifies because the seal is
  // computed over the record's canonical encoding, not over the text as it stands in the file.
  json::Value reordered = envelope;
  json::Object& data = *reordered.if_object()->find("data")->if_object();
  std::reverse(data.begin(), data.end());
  replace_file(root.checkpoint_file(), json::to_compact(reordered));
  EXPECT_EQ(read_back(root), "verified");
  json::Value upper = envelope;
  std::string& seal = *upper.if_object()->find("hmacSha256")->if_string();
  seal = test::ascii_uppercase(seal);
  replace_file(root.checkpoint_file(), json::to_compact(upper));
  EXPECT_EQ(read_back(root), "verified");

  // Any changed value, a seal of 63 or 65 digits or with a non-digit, or a member more: refused.
  const auto refused = [&](const char* what, auto change) {
    // Each case changes a fresh copy of the good envelope, so one change is the only difference
    // and the cases do not build on each other.
    json::Value changed = envelope;
    change(*changed.if_object());
    replace_file(root.checkpoint_file(), json::to_compact(changed));
    EXPECT_EQ(read_back(root), "refused") << what;
  };
  // The written record has nextUsn 16, so 17 is a plausible number that breaks no rule of form.
  // Only the seal can tell it apart.
  refused("a changed value", [](json::Object& o) { o.find("data")->if_object()->insert_or_assign("nextUsn", 17); });
  refused("a changed catalog", [](json::Object& o) {
    // The array holds one empty object because an empty catalog is already refused by the identity
    // rules, which would hide whether the seal covers the catalog.
    o.find("data")->if_object()->insert_or_assign("catalog", json::Array{json::Object{}});
  });
  refused("63 digits", [](json::Object& o) { o.find("hmacSha256")->if_string()->pop_back(); });
  refused("65 digits", [](json::Object& o) { o.find("hmacSha256")->if_string()->push_back('0'); });
  refused("a non-digit", [](json::Object& o) { o.find("hmacSha256")->if_string()->back() = 'g'; });
  refused("a third member", [](json::Object& o) { o.push_back("note", "x"); });
  refused("an undeclared member", [](json::Object& o) { o.find("data")->if_object()->push_back("extra", 1); });
  refused("a missing member", [](json::Object& o) { (void)o.find("data")->if_object()->take("roots"); });
  refused("a serial beyond 32 bits", [](json::Object& o) {
    // 4294967296 is 2 to the 32nd, one more than the largest 32-bit number. Cut down to 32 bits it
    // would become 0, so it has to be refused and not narrowed.
    o.find("data")->if_object()->insert_or_assign("volumeSerial", std::uint64_t{4294967296});
  });
}

TEST(Checkpoint, AFileOf8388608BytesIsReadAndOneByteMoreIsNot) {
  CheckpointRoot root;
  written_envelope(root);
  const std::string compact = test::read_file(root.checkpoint_file());
  // Trailing spaces are legal JSON whitespace, so the padding changes the size and nothing the
  // seal covers. The file comes to exactly the limit, and the next write adds a single byte more,
  // which leaves size as the only reason for refusal.
  replace_file(root.checkpoint_file(), compact + std::string(kMaxCheckpointBytes - compact.size(), ' '));
  EXPECT_EQ(fs::file_size(root.checkpoint_file()), 8388608u);
  EXPECT_EQ(read_back(root), "verified");
  replace_file(root.checkpoint_file(), compact + std::string(kMaxCheckpointBytes + 1 - compact.size(), ' '));
  EXPECT_EQ(read_back(root), "refused");
  replace_file(root.checkpoint_file(), "");
  EXPECT_EQ(read_back(root), "refused");
  // Only a missing file reads as "absent", which is a success with no record. A file that exists
  // but cannot be used is an error.
  fs::remove(root.checkpoint_file());
  EXPECT_EQ(read_back(root), "absent");
}

TEST(Checkpoint, ACheckpointTooLargeToWriteLeavesThePreviousFile) {
  CheckpointRoot root;
  auto state = root.open();
  ASSERT_TRUE(state->write_checkpoint(valid_record()));
  const std::string before = test::read_file(root.checkpoint_file());
  CheckpointData large = valid_record();
  // Keeps the first catalog message and adds a second. That string alone has as many characters as
  // the limit allows bytes, so its quotes and the rest of the record push the encoded file over.
  large.catalog.resize(2);
  large.catalog[1] = std::string(kMaxCheckpointBytes, 'x');
  auto written = state->write_checkpoint(large);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Runtime Broker checkpoint exceeded its size limit");
  // The size has to be checked before the published file is replaced. Otherwise a refused write
  // would cost the broker the checkpoint it already had.
  EXPECT_EQ(test::read_file(root.checkpoint_file()), before);
}

TEST(Checkpoint, ARecordOfAnotherIdentityIsNeitherWrittenNorRead) {
  // Each entry breaks one rule on a fresh valid record, so a case that passes points to exactly
  // one missing check.
  const std::vector<std::pair<const char*, void (*)(CheckpointData&)>> cases = {
      {"format version 1", [](CheckpointData& d) { d.format_version = 1; }},
      {"three roots", [](CheckpointData& d) { d.roots.push_back({"more", 3}); }},
      {"an empty catalog", [](CheckpointData& d) { d.catalog.clear(); }},
      {"store serial 0", [](CheckpointData& d) { d.runtime_store_volume_serial = 0; }},
      {"image reference 0", [](CheckpointData& d) { d.runtime_volume_file_reference = 0; }},
      {"no directory references", [](CheckpointData& d) { d.directory_references.clear(); }},
      {"another manager", [](CheckpointData& d) { d.manager_sha256 = std::string(64, 'b'); }},
      {"another image", [](CheckpointData& d) { d.runtime_volume_sha256 = std::string(64, 'f'); }},
      {"another format", [](CheckpointData& d) { d.format = "qor-runtime-broker-checkpoint-v3"; }},
  };
  EXPECT_TRUE(check_checkpoint_identity(valid_record(), test::kManagerPin, test::kImageDigest));
  CheckpointData many = valid_record();
  // The added elements are zeros, so this accepts a list of exactly kMaxTrackedReferences entries
  // with repeats and zeros in it. The identity check bounds how many references there are and
  // leaves their values alone; one more entry is refused.
  many.directory_references.resize(kMaxTrackedReferences);
  EXPECT_TRUE(check_checkpoint_identity(many, test::kManagerPin, test::kImageDigest));
  many.directory_references.push_back(1);
  EXPECT_FALSE(check_checkpoint_identity(many, test::kManagerPin, test::kImageDigest));
  for (const auto& [name, change] : cases) {
    CheckpointData data = valid_record();
    change(data);
    auto checked = check_checkpoint_identity(data, test::kManagerPin, test::kImageDigest);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message, "Runtime Broker checkpoint identity is invalid");
  }

  // Written for another manager pin, a checkpoint is refused by the broker that reads it.
  CheckpointRoot root;
  ASSERT_TRUE(root.open()->write_checkpoint(valid_record()));
  CheckpointIdentities other = root.identities();
  // The state root and its key stay the same, so the seal still verifies and the refusal comes
  // from the manager pin. Opening succeeds all the same; the error appears only when the file is
  // read explicitly.
  other.manager_sha256 = std::string(64, 'b');
  auto state = CheckpointState::open(root.state_root(), other, root.setup());
  ASSERT_TRUE(state);
  EXPECT_EQ(test::text_of((*state)->read_checkpoint()), "Runtime Broker checkpoint identity is invalid");
}

TEST(Checkpoint, TheSealedFormIsCompactInDeclaredOrderWithSortedCatalogObjects) {
  CheckpointData data = valid_record();
  json::Object inner;
  // The members go in as zeta, alpha, Mid and come out as Mid, alpha, zeta: the sort is by byte
  // value, in which capitals precede small letters. The record's own members keep their declared
  // order instead.
  inner.push_back("zeta", 1.5);
  inner.push_back("alpha", "a/b\x1f\xc3\xa9\"");
  inner.push_back("Mid", -3);
  data.catalog = {json::Value(inner)};
  EXPECT_EQ(encode_checkpoint_data(data),
            R"({"format":"qor-runtime-broker-checkpoint","formatVersion":2,"managerSha256":")" + test::kManagerPin +
                R"(","runtimeVolumeSha256":")" + test::kImageDigest +
                R"(","runtimeVolumeFileReference":11,"runtimeStoreVolumeSerial":12,"runtimeStoreFileReference":13,)"
                R"("volumeSerial":14,"journalId":15,"nextUsn":16,"roots":[{"relativePath":"runtime-store",)"
                R"("fileReference":17},{"relativePath":"runtimes","fileReference":18}],"directoryReferences":[17,18,19],)"
                R"("catalog":[{"Mid":-3,"alpha":"a/b\u001f)"
                "\xc3\xa9"
                R"(\"","zeta":1.5}]})");
}

TEST(Checkpoint, TheStateRootIsOwnerOnlyAndRefusedWhenOthersCouldSwapItsFiles) {
  {
    CheckpointRoot root;
    fs::create_directories(root.state_root());
    // Mode 0755 lets others read but not write, so nobody else could have planted files there.
    // Such a folder is accepted and narrowed to 0700.
    fs::permissions(root.state_root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(root.open());
    EXPECT_EQ(mode_of(root.state_root()), 0700u);
  }
  {
    CheckpointRoot root;
    fs::create_directories(root.state_root());
    // Group write is refused and not repaired, because narrowing the rights now would say nothing
    // about files already swapped while the folder was open to the group.
    fs::permissions(root.state_root(), fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(test::text_of(CheckpointState::open(root.state_root(), root.identities(), root.setup())),
              "Could not create Runtime Broker state: the folder is writable by group or others");
  }
  {
    CheckpointRoot root;
    fs::create_directories(root.tmp / "elsewhere");
    fs::create_directory_symlink(root.tmp / "elsewhere", root.state_root());
    EXPECT_EQ(test::text_of(CheckpointState::open(root.state_root(), root.identities(), root.setup())),
              "Could not create Runtime Broker state: redirected or unsafe");
    // The link's target stays empty, which shows the refusal comes before a key or any other file
    // is created through it.
    EXPECT_TRUE(fs::is_empty(root.tmp / "elsewhere"));
  }
  if (::geteuid() == 0) {
    CheckpointRoot root;
    fs::create_directories(root.state_root());
    ASSERT_EQ(::chown(root.state_root().c_str(), 65534, 65534), 0);
    EXPECT_EQ(test::text_of(CheckpointState::open(root.state_root(), root.identities(), root.setup())),
              "Could not create Runtime Broker state: the folder belongs to another user");
  }
}

TEST(Checkpoint, FilesAreReplacedThroughATemporaryOfThisProcessNeverThroughALink) {
  test::TempDir tmp;
  // The process id in the name keeps two processes that write at the same time from sharing one
  // temporary file.
  const std::string temp = ".verified-catalog-v2.json." + std::to_string(::getpid()) + ".tmp";
  EXPECT_EQ(checkpoint_temp_name(kCheckpointFile), temp);
  EXPECT_EQ(checkpoint_temp_name(""), ".checkpoint." + std::to_string(::getpid()) + ".tmp");
  const fs::path outside = tmp.write("outside", "keep");
  fs::create_directory(tmp / "state");
  fs::create_symlink(outside, tmp / "state" / temp);  // a leftover where the temporary goes
  auto dir = platform::open_dir(tmp / "state");
  ASSERT_TRUE(dir);
  // The write must remove the leftover link and make a file of its own. Opening the existing name
  // would follow the link and overwrite "outside", which is checked below to still hold "keep".
  ASSERT_TRUE(write_file_atomically(dir->get(), kCheckpointFile, "new"));
  EXPECT_EQ(test::read_file(tmp / "state" / kCheckpointFile), "new");
  EXPECT_EQ(mode_of(tmp / "state" / kCheckpointFile), 0600u);
  EXPECT_EQ(test::read_file(outside), "keep");
  // symlink_status looks at the entry itself. A plain exists would follow a leftover link to its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "state" / temp)));

  // A folder in the way stops the rename and leaves the temporary for the next write to remove.
  fs::remove(tmp / "state" / kCheckpointFile);
  // A regular file cannot be renamed over a directory on Linux, so the write gets as far as a
  // complete temporary and fails only at the publishing step.
  fs::create_directory(tmp / "state" / kCheckpointFile);
  EXPECT_EQ(test::text_of(write_file_atomically(dir->get(), kCheckpointFile, "new")),
            "Could not publish Runtime Broker checkpoint: Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(tmp / "state" / temp));
}

TEST(Checkpoint, ABuiltCheckpointRecordsEveryTrackedFolderAndHoldsWhileNothingChanges) {
  CheckpointRoot root;
  auto state = root.built();
  // Takes a copy, because the revalidation below replaces the state's record and the two positions
  // are compared afterwards.
  const CheckpointData stored = *state->stored().value();
  EXPECT_EQ(stored.roots, (std::vector<RootIdentity>{{"runtime-store", inode_of(root.data() / "runtime-store")},
                                                     {"runtimes", inode_of(root.data() / "runtimes")}}));
  // The list holds both roots with the folders below them, the image's volume folder and the image
  // itself. Plain files such as the registry journal are left out, and the mounted system store is
  // recorded only in its own field.
  std::vector<std::uint64_t> expected;
  for (const char* path : {"runtime-store", "runtime-store/registry", "runtime-store/objects", "runtime-store/objects/ab",
                           "runtimes", "runtimes/qor-service", "runtimes/qor-service/1.0.0",
                           "runtimes/qor-service/1.0.0/payload", "runtime-volumes/v1",
                           "runtime-volumes/v1/qor-system-runtime.vhdx"}) {
    expected.push_back(inode_of(root.data() / path));
  }
  // The record keeps references in numeric order, not in the order of the walk, so the expected
  // inodes are sorted too.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored.directory_references, expected);
  EXPECT_EQ(stored.runtime_volume_file_reference, inode_of(root.image()));
  EXPECT_EQ(stored.runtime_store_file_reference, inode_of(root.data() / "rv/r"));
  EXPECT_EQ(stored.catalog, test::sample_catalog());
  EXPECT_EQ(read_back(root), "verified");

  // Revalidated: the catalog comes back and the position is written again, never backwards.
  root.tmp.write("data/elsewhere.txt", "a change outside what is tracked");
  auto catalog = state->revalidate_checkpoint();
  ASSERT_TRUE(catalog) << catalog.error().message;
  ASSERT_TRUE(*catalog);
  EXPECT_EQ(**catalog, test::sample_catalog());
  const CheckpointData rewritten = *state->stored().value();
  // The fence counts whole seconds, so a quick revalidation may land on the same position. Equal
  // is fine, lower is not.
  EXPECT_GE(rewritten.next_usn, stored.next_usn);
  // A newly opened state takes its record from disk, so this shows that the advanced position was
  // written and not just kept in memory.
  EXPECT_EQ(root.open()->stored().value()->next_usn, rewritten.next_usn);
  EXPECT_TRUE(root.diagnostics->empty());
}

TEST(Checkpoint, AnyChangeToWhatItTracksDropsTheCheckpointAndItsFileSilently) {
  const std::vector<std::pair<const char*, void (*)(const CheckpointRoot&)>> cases = {
      {"a file made deep below runtimes",
       [](const CheckpointRoot& r) { r.tmp.write("data/runtimes/qor-service/1.0.0/payload/new.py", "x"); }},
      {"a folder made in the store", [](const CheckpointRoot& r) { fs::create_directory(r.data() / "runtime-store/new"); }},
      {"a file's content changed",
       [](const CheckpointRoot& r) { std::ofstream(r.data() / "runtime-store/registry/journal", std::ios::app) << "x"; }},
      {"the image's mode changed",
       [](const CheckpointRoot& r) { fs::permissions(r.image(), fs::perms::others_write, fs::perm_options::add); }},
      {"the image replaced by a copy",
       [](const CheckpointRoot& r) {
         // The copy has the same bytes and path but a new inode, so a check by content or name
         // alone would miss it.
         fs::copy_file(r.image(), r.tmp / "copy");
         fs::rename(r.tmp / "copy", r.image());
       }},
      {"the system store remade",
       [](const CheckpointRoot& r) {
         // The old folder is moved aside and not deleted, so its inode stays in use and the new
         // folder cannot be given the same number by chance.
         fs::rename(r.data() / "rv/r", r.data() / "rv/old");
         fs::create_directory(r.data() / "rv/r");
       }},
      {"a root made a link",
       [](const CheckpointRoot& r) {
         // The link leads to the very folder that was recorded, so following it would find the
         // expected inode. The root has to be examined as a link to be noticed.
         fs::rename(r.data() / "runtimes", r.tmp / "runtimes");
         fs::create_directory_symlink(r.tmp / "runtimes", r.data() / "runtimes");
       }},
  };
  std::vector<std::unique_ptr<CheckpointRoot>> roots;
  for (std::size_t i = 0; i < cases.size(); ++i) roots.push_back(std::make_unique<CheckpointRoot>());
  // One wait serves all the roots. Files made at 99.4 s wait until 100.06 s; the tests' clock then
  // gives 100.01 cut to 100, plus 1, so 101, and the fence position is one less, 100. The
  // fixture's second, 99, lies before it, while a change made from now on does not.
  test::let_a_second_pass();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, change] = cases[i];
    SCOPED_TRACE(name);
    const CheckpointRoot& root = *roots[i];
    auto state = root.built_now();
    change(root);
    // A detected change is a normal outcome: the call succeeds with no catalog, and the record in
    // memory and the file are both dropped. The caller is expected to tell this from an error.
    auto catalog = state->revalidate_checkpoint();
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_FALSE(*catalog);
    EXPECT_FALSE(state->stored().value());
    EXPECT_FALSE(fs::exists(root.checkpoint_file()));
    EXPECT_TRUE(root.diagnostics->empty());
  }
}

TEST(Checkpoint, WithoutAStoredCheckpointNothingIsRevalidatedOrRemoved) {
  CheckpointRoot root;
  auto state = root.open();
  // Written after the open, so the state holds nothing in memory and has not seen this file.
  // Revalidation works from the held record and leaves the file alone, while invalidate deletes it
  // whether or not a record is held.
  root.tmp.write("broker/verified-catalog-v2.json", "refused, so not stored");
  auto catalog = state->revalidate_checkpoint();
  ASSERT_TRUE(catalog);
  EXPECT_FALSE(*catalog);
  EXPECT_TRUE(fs::exists(root.checkpoint_file()));
  EXPECT_TRUE(state->invalidate());
  EXPECT_FALSE(fs::exists(root.checkpoint_file()));
  EXPECT_TRUE(state->invalidate());  // no file: nothing to say
  EXPECT_TRUE(root.diagnostics->empty());
}

TEST(Checkpoint, InvalidatingForgetsTheCheckpointAndDeletesItsFile) {
  CheckpointRoot root;
  auto state = root.built();
  ASSERT_TRUE(fs::exists(root.checkpoint_file()));
  ASSERT_TRUE(state->invalidate());
  EXPECT_FALSE(state->stored().value());
  EXPECT_FALSE(fs::exists(root.checkpoint_file()));
  EXPECT_FALSE(state->revalidate_checkpoint().value());
}

TEST(Checkpoint, ABuildFailsOnRedirectedOrMissingRootsAndChangesDuringTheBuild) {
  struct Case {
    void (*change)(const CheckpointRoot&);
    // Decides which side of the bracket the change falls on. Earlier changes are judged by the
    // shape of the tree, later ones by the fence.
    bool after_bracket;  // made while the catalog is built, else before the bracket
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {[](const CheckpointRoot& r) { fs::create_symlink("/etc/passwd", r.data() / "runtimes/qor-service/x"); }, false,
       "A verified runtime directory contains a redirected entry"},
      {[](const CheckpointRoot& r) {
         fs::rename(r.data() / "runtimes", r.tmp / "runtimes");
         fs::create_directory_symlink(r.tmp / "runtimes", r.data() / "runtimes");
       },
       false, "A verified runtime root is redirected or invalid"},
      {[](const CheckpointRoot& r) { fs::remove_all(r.data() / "runtime-store"); }, false,
       "Could not inspect verified runtime root: No such file or directory (os error 2)"},
      {[](const CheckpointRoot& r) { r.tmp.write("data/runtimes/qor-service/late.txt", "x"); }, true,
       "Runtime files changed while the verified catalog was built"},
      {[](const CheckpointRoot& r) { r.tmp.write("data/late.txt", "outside"); }, true, "ok"},
  };
  std::vector<std::unique_ptr<CheckpointRoot>> roots;
  for (const Case& c : cases) {
    roots.push_back(std::make_unique<CheckpointRoot>());
    // Made before the shared wait, so these changes are old by the time of the bracket and the
    // build fails for the link or the missing root, not for a fresh change.
    if (!c.after_bracket) c.change(*roots.back());
  }
  test::let_a_second_pass();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CheckpointRoot& root = *roots[i];
    auto state = root.open();
    auto bracket = state->query_change_journal();
    ASSERT_TRUE(bracket);
    // Falls between the bracket and the build, where the real catalog work would be. A change here
    // means the catalog may describe files that no longer match, so the build must refuse it
    // unless it lies outside the tracked folders.
    if (cases[i].after_bracket) cases[i].change(root);
    auto built = state->build_catalog_checkpoint(*bracket, test::sample_catalog());
    EXPECT_EQ(test::text_of(built), cases[i].outcome);
    if (!built) {
      EXPECT_FALSE(fs::exists(root.checkpoint_file()));
      EXPECT_FALSE(state->stored().value());
    }
  }

  // A bracket of another fence, or one later than the fence now stands: the build proves nothing.
  CheckpointRoot root;
  // This root has not been left to age, so its files would count as changed. The expected message
  // therefore also shows that the bracket is checked before the files are.
  auto state = root.open();
  JournalPosition bracket = state->query_change_journal().value();
  JournalPosition other = bracket;
  // Flipping the lowest bit gives an id that is certain to differ from the real one.
  other.journal_id ^= 1;
  EXPECT_EQ(test::text_of(state->build_catalog_checkpoint(other, test::sample_catalog())),
            "The change fence changed during runtime verification");
  other = bracket;
  // The position counts seconds, so this lies 1000 seconds ahead, far more than the test can take
  // to reach the next call.
  other.next_usn += 1000;
  EXPECT_EQ(test::text_of(state->build_catalog_checkpoint(other, test::sample_catalog())),
            "The change fence changed during runtime verification");
}

TEST(Checkpoint, AFailedBuildLeavesTheEarlierCheckpointAsItWas) {
  CheckpointRoot root;
  auto state = root.built();
  const std::string before = test::read_file(root.checkpoint_file());
  // Placed in a tracked folder after a good build, so the second build stops at the redirected
  // entry. The first checkpoint's file must come through byte for byte: a build replaces it only
  // on success.
  fs::create_symlink("/etc", root.data() / "runtime-store/objects/link");
  auto bracket = state->query_change_journal();
  ASSERT_TRUE(bracket);
  EXPECT_FALSE(state->build_catalog_checkpoint(*bracket, test::sample_catalog()));
  EXPECT_EQ(test::read_file(root.checkpoint_file()), before);
}

TEST(Checkpoint, TheFencePositionIsTheDataRootsFileSystemAndTheClock) {
  CheckpointRoot root;
  // A fixed clock makes the position exact: 1700000000 gives 1699999999, one second less, so that
  // a change within the clock's current second still falls inside the judged range.
  auto position = query_change_journal(root.data(), [] { return std::int64_t{1700000000}; });
  ASSERT_TRUE(position) << position.error().message;
  EXPECT_EQ(position->next_usn, 1699999999);
  EXPECT_EQ(position->lowest_valid_usn, 0);
  struct stat st {};
  ASSERT_EQ(::stat(root.data().c_str(), &st), 0);
  // The device number is cut to 32 bits, matching the limit on volumeSerial in the sealed record.
  EXPECT_EQ(position->volume_serial, static_cast<std::uint32_t>(st.st_dev));
  EXPECT_EQ(position->journal_id, platform::change_fence_id(root.data()).value());
  EXPECT_EQ(test::text_of(query_change_journal(root.tmp / "missing", {})),
            "Could not open a verified runtime directory identity: No such file or directory (os error 2)");
  // /proc exists and opens as a folder, so this gets past the open error above and fails on the
  // kind of file system. A root there could not be fenced, and the query has to say so and not
  // return a position.
  EXPECT_EQ(test::text_of(query_change_journal("/proc", {})),
            "Could not query the change fence: the file system (type 0x9fa0) keeps no change fence");
}

}  // namespace
}  // namespace qor::broker
