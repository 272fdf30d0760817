// The registry journal on disk: what a load accepts, deletes and refuses, how a commit is
// published, and the storage rules on the registry's folders and lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "registry_fixture.hpp"
#include "store/registry_journal.hpp"
#include "store/registry_storage.hpp"
#include "platform/step_hook.hpp"

namespace qor::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The generation is also used as the capability's version, so each generation has its own content
// and its own hash, and a test can tell which one was loaded.
Snapshot generation(std::uint64_t g, const HostIdentityRecord& target = test::golden_target()) {
  return build_registry_snapshot(g, target, test::selections({{{"cap", std::to_string(g)}, test::digest('a')}}));
}

// Writes a snapshot's commit file as the registry names it, without the registry's own writer.
fs::path place_commit(const fs::path& root, const Snapshot& snapshot) {
  // Dereferenced unchecked, so the snapshot must be one the encoder accepts. The hash below is
  // taken over these exact bytes, which makes the name agree with the content.
  std::string bytes = *encode_registry_snapshot(snapshot);
  fs::path path = test::commits_of(root) / commit_file_name(snapshot.generation, test::sha256_hex(bytes));
  test::write_bytes(path, bytes, fs::perms(0444));
  return path;
}

// A load is more than a read: it takes the registry lock and deletes pending leftovers, so calling
// this can change the folder. Success becomes a word that matches none of the expected refusals.
std::string load_error(const fs::path& root) {
  auto journal = test::load_journal(root);
  return journal ? std::string("loaded") : journal.error().message;
}

// Generation 0 exists in memory alone. It fills in for an empty journal and disappears with the
// first real commit, which is why the size is 1 both before and after that commit.
TEST(RegistryJournal, EmptyJournalIsTheSyntheticSnapshotAndTheFirstCommitIsGenerationOne) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  auto journal = test::load_journal(root);
  ASSERT_TRUE(journal) << journal.error().message;
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ(journal->begin()->first, 0u);
  EXPECT_EQ(latest_journal_entry(*journal), synthetic_empty_snapshot(test::golden_target()));
  // With a single entry there is no earlier generation, and the answer is a null pointer.
  EXPECT_EQ(previous_journal_entry(*journal), nullptr);

  const Snapshot first = generation(1);
  ASSERT_TRUE(test::commit(root, first));
  // The generation is padded to 20 digits, enough for the largest 64-bit value, so sorting names
  // as text also sorts them by generation.
  const std::string name = "00000000000000000001-" + test::sha256_hex(*encode_registry_snapshot(first)) + ".json";
  EXPECT_EQ(test::journal_names(root), std::set<std::string>{name});
  EXPECT_EQ(test::mode_of(test::commits_of(root) / name), 0444u);
  journal = test::load_journal(root);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->size(), 1u);
  EXPECT_EQ(latest_journal_entry(*journal), first);
  ASSERT_TRUE(test::commit(root, generation(2)));
  journal = test::load_journal(root);
  ASSERT_TRUE(journal);
  EXPECT_EQ(latest_journal_entry(*journal), generation(2));
  EXPECT_EQ(*previous_journal_entry(*journal), first);
}

TEST(RegistryJournal, PendingLeftoversAreDeletedByTheNextLoad) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  place_commit(root, generation(1));
  test::write_bytes(test::commits_of(root) / ".pending-AbC123.tmp", "half", fs::perms(0444));
  // The bare prefix with an empty, writable file behind it is deleted too: neither a suffix, nor
  // content, nor a mode is needed to count as pending.
  test::write_bytes(test::commits_of(root) / ".pending-", "", fs::perms(0644));
  auto journal = test::load_journal(root);
  ASSERT_TRUE(journal) << journal.error().message;
  EXPECT_EQ(latest_journal_entry(*journal), generation(1));
  EXPECT_EQ(test::journal_names(root).size(), 1u);

  // A folder under a pending name is refused, not deleted, so the clean-up does not remove a tree
  // it did not expect.
  fs::create_directories(test::commits_of(root) / ".pending-dir");
  EXPECT_EQ(load_error(root),
            "pending registry commit is not a regular file: " + (test::commits_of(root) / ".pending-dir").native());
}

struct EntryCase {
  // Also becomes the test's name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::string entry;     // a file of that name is placed beside one valid commit
  std::string expected;  // the load's refusal
};

class RegistryJournalEntry : public testing::TestWithParam<EntryCase> {};

// The valid commit beside the bad entry shows that a single bad name refuses the whole load
// instead of being skipped. The file's content plays no part in the expected messages.
TEST_P(RegistryJournalEntry, IsRefusedByTheLoad) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  place_commit(root, generation(1));
  test::write_bytes(test::commits_of(root) / GetParam().entry, "x");
  EXPECT_EQ(load_error(root), GetParam().expected);
}

// The cases follow the order in which a name is judged: first its shape, then the generation's
// value, then the digest. The last case has a good shape and generation 7, so its upper-case
// digest is what gets refused.
std::vector<EntryCase> entry_cases() {
  const std::string sha = test::digest('b');
  const std::string gen = "00000000000000000007";
  // 18446744073709551616 is 2 to the power of 64, one more than fits, yet still 20 digits long, so
  // it passes the shape check. The byte 0xff is not valid UTF-8 and appears in the message as the
  // replacement character U+FFFD, so the message itself stays valid text.
  return {
      {"NotesFile", "notes.txt", "unexpected registry commit entry: notes.txt"},
      {"UpperCaseExtension", gen + "-" + sha + ".JSON", "unexpected registry commit entry: " + gen + "-" + sha + ".JSON"},
      {"NoDashAfterTheGeneration", gen + "_" + sha + ".json",
       "unexpected registry commit entry: " + gen + "_" + sha + ".json"},
      {"NotUtf8", "\xff" + gen.substr(1) + "-" + sha + ".json",
       "unexpected registry commit entry: \xEF\xBF\xBD" + gen.substr(1) + "-" + sha + ".json"},
      {"GenerationZero", std::string(20, '0') + "-" + sha + ".json",
       "invalid registry commit generation: " + std::string(20, '0') + "-" + sha + ".json"},
      {"GenerationBeyond64Bits", "18446744073709551616-" + sha + ".json",
       "invalid registry commit generation: 18446744073709551616-" + sha + ".json"},
      {"UpperCaseDigest", gen + "-" + std::string(64, 'B') + ".json", "invalid registry manifest SHA-256"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryJournalEntry, testing::ValuesIn(entry_cases()),
                         [](const testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

// Each step removes its files before the next, because a leftover would be refused for its own
// reason and hide the one being tested.
TEST(RegistryJournal, CommitsMustMatchTheirNameAndTheHost) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  fs::path first = place_commit(root, generation(1));
  const std::string first_name = first.filename().native();

  // One changed byte.
  std::string bytes = test::read_all(first);
  // Turns cap into kap. The length stays the same and the text is still JSON, so the hash in the
  // name is what gives the change away.
  bytes[bytes.find("\"cap\"") + 1] = 'k';
  fs::remove(first);
  test::write_bytes(first, bytes, fs::perms(0444));
  EXPECT_EQ(load_error(root), "registry commit filename/hash mismatch: " + first_name);
  fs::remove(first);

  // A valid commit renamed to another generation.
  fs::path valid = place_commit(root, generation(1));
  // Position 20 is just past the generation, so the dash, the hash and the extension are kept. The
  // hash still matches the bytes, and the generation inside, 1, disagrees with the 5 in the name.
  const std::string renamed = "00000000000000000005" + valid.filename().native().substr(20);
  fs::rename(valid, test::commits_of(root) / renamed);
  EXPECT_EQ(load_error(root), "registry generation does not match filename: " + renamed);
  fs::remove(test::commits_of(root) / renamed);

  // Two commits of one generation.
  place_commit(root, generation(1));
  // Empty selections give other bytes and so another hash, which lets two files of generation 1
  // exist side by side.
  place_commit(root, build_registry_snapshot(1, test::golden_target(), {}));
  EXPECT_EQ(load_error(root), "duplicate registry generation 1");
  fs::remove_all(test::commits_of(root));

  // A commit made for another device family.
  place_commit(root, generation(1, {"windows", "arm64", "other-family"}));
  EXPECT_EQ(load_error(root), "registry target policy does not match the current host policy");
}

TEST(RegistryJournal, HoldsAtMost4096Entries) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  for (std::uint64_t g = 1; g <= 4096; ++g) place_commit(root, generation(g));
  auto journal = test::load_journal(root);
  ASSERT_TRUE(journal) << journal.error().message;
  EXPECT_EQ(journal->size(), 4096u);
  EXPECT_EQ(latest_journal_entry(*journal).generation, 4096u);
  // The name zzz would be refused on its own as an unexpected entry. Getting the count message
  // instead shows that the limit is applied before this name is judged.
  test::write_bytes(test::commits_of(root) / "zzz", "");
  EXPECT_EQ(load_error(root), "registry contains more than 4096 journal entries");
}

TEST(RegistryJournal, CommitFileOverTheByteBoundIsRefusedBeforeItIsRead) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  // 1048577 is one byte over 1 MiB. The name carries the right hash and a valid generation, so
  // size is the first thing that can be wrong.
  std::string big(1048577, ' ');
  fs::path path = test::commits_of(root) / commit_file_name(1, test::sha256_hex(big));
  test::write_bytes(path, big);
  EXPECT_EQ(load_error(root), "registry commit exceeds its byte limit: " + path.native());
}

TEST(RegistryJournal, LinksSpecialAndSparseFilesAreRefused) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  const fs::path registry = root / "runtime-store/registry";

  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(registry);
  // The link leads to a real folder that could be used, and is refused all the same.
  fs::create_directory_symlink(tmp / "elsewhere", registry / "commits");
  EXPECT_EQ(load_error(root), "links are forbidden in runtime registry storage: " + (registry / "commits").native());
  fs::remove(registry / "commits");

  // A dangling link at the lock is an entry: refused, and nothing is made where it points.
  fs::create_symlink(tmp / "made-through-link", registry / "registry.lock");
  EXPECT_EQ(load_error(root), "links are forbidden in runtime registry storage: " + (registry / "registry.lock").native());
  // symlink_status does not follow links, so even a dangling link made at the target would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "made-through-link")));
  fs::remove(registry / "registry.lock");

  fs::create_directory(registry / "registry.lock");
  EXPECT_EQ(load_error(root), "registry lock is not a regular file: " + (registry / "registry.lock").native());
  fs::remove(registry / "registry.lock");

  // Opening a FIFO can block until another process opens the other end, so the load has to
  // recognise it without a blocking open or this test would hang.
  ASSERT_EQ(::mkfifo((registry / "registry.lock").c_str(), 0644), 0);
  EXPECT_EQ(load_error(root), "Windows reparse points are forbidden in runtime registry storage: " +
                                  (registry / "registry.lock").native());
  fs::remove(registry / "registry.lock");

  {
    int fd = ::open((registry / "registry.lock").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file without writing leaves a hole: a size of 1 MiB with no data behind it, on
    // file systems that support this.
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    ::close(fd);
  }
  EXPECT_EQ(load_error(root), "Windows sparse files are forbidden in runtime registry storage: " +
                                  (registry / "registry.lock").native());
}

TEST(RegistryJournal, FileInThePlaceOfAFolderFailsItsCreation) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  test::write_bytes(root / "runtime-store/registry", "");
  EXPECT_EQ(load_error(root), "runtime registry I/O failed: File exists");
}

TEST(RegistryJournal, CommitNeverReplacesAnExistingFile) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  const Snapshot first = generation(1);
  // The same snapshot encodes to the same bytes, so the commit below arrives at exactly this file
  // name.
  fs::path existing = place_commit(root, first);
  const std::string before = test::read_all(existing);
  auto again = test::commit(root, first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind<RegistryErrorKind>(), RegistryErrorKind::io);
  EXPECT_EQ(again.error().message, "runtime registry I/O failed: File exists");
  // One name left also means that the failed commit took its own pending file away.
  EXPECT_EQ(test::journal_names(root), std::set<std::string>{existing.filename().native()});
  EXPECT_EQ(test::read_all(existing), before);
}

// The snapshot that represents an empty journal cannot be stored. journal_names also returns an
// empty set when the folder is missing, so the check holds whether or not it was created.
TEST(RegistryJournal, GenerationZeroIsNeverWritten) {
  TempDir tmp;
  const fs::path root = tmp / "store";
  EXPECT_EQ(test::commit(root, synthetic_empty_snapshot(test::golden_target())).error().message,
            "unsupported registry format, version, or generation");
  EXPECT_TRUE(test::journal_names(root).empty());
}

#if QOR_TEST_HOOKS

// The hook receives nothing but the step's name, so the store's path reaches it through this
// global, which must be set before the hook is installed.
fs::path g_tamper_root;

// Acts between publication and sealing, when the commit has its final name but is not read-only
// yet, so a byte can still be appended.
void tamper_after_publication(std::string_view step) {
  if (step != "registry.published") return;
  for (const auto& entry : fs::directory_iterator(test::commits_of(g_tamper_root))) test::append_bytes(entry.path(), " ");
}

TEST(RegistryJournal, PublishedCommitThatReadsBackChangedIsRemoved) {
  TempDir tmp;
  g_tamper_root = tmp / "store";
  platform::set_step_hook(tamper_after_publication);
  auto committed = test::commit(g_tamper_root, generation(1));
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave the hook
  // active for later tests.
  platform::set_step_hook(nullptr);
  ASSERT_FALSE(committed);
  // A trailing space is still valid JSON but not the exact form the encoder writes. The error
  // shows that the commit is read back after publication, and the check below that the changed
  // file is then removed.
  EXPECT_EQ(committed.error().message, "registry snapshot is not canonical JSON");
  EXPECT_TRUE(test::journal_names(g_tamper_root).empty());
}

#endif

}  // namespace
}  // namespace qor::store
