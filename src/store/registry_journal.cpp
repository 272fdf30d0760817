/*
 * Keeps each registry generation in its own file and loads them all into one map. Loading deletes
 * pending leftovers and checks every other entry's name, hash, generation and host; one bad entry
 * fails the whole load. Writing encodes the snapshot, derives the name from the bytes, syncs a
 * pending file, renames it, reads it back and makes it read-only. Both directions go through
 * read_registry_commit, so a new commit is checked under the same file rules that a later load
 * applies.
 */
#include "store/registry_journal.hpp"

#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_mode.hpp"
#include "platform/files/files.hpp"
#include "platform/files/random_name.hpp"
#include "store/registry_storage.hpp"
#include "platform/step_hook.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

// 20 generation digits, "-", 64 hex digits and the 5 characters of ".json" make 90, and the digest
// starts at offset 21. Changing one part means changing this total too.
constexpr std::size_t kCommitNameLength = 90;
constexpr std::size_t kGenerationDigits = 20;
constexpr std::size_t kDigestOffset = kGenerationDigits + 1;
constexpr std::string_view kCommitSuffix = ".json";
constexpr mode_t kPendingMode = 0644;

bool is_ascii(std::string_view text) {
  for (char c : text) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed, and would pass
    // as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The generation of a commit name's first 20 characters; nothing unless they are decimal digits
// of a value that fits in 64 bits.
std::optional<std::uint64_t> parse_generation(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently. For the prefix
    // 1844674407370955161, digit 5 gives exactly that limit and yields the largest 64-bit value;
    // digit 6 lowers the limit to 1844674407370955160, so the name is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<CommitName> parse_commit_file_name(std::string_view name) {
  // The size test has to come before the index: it keeps name[20] in range, and the substr calls
  // below rely on it too.
  if (!is_ascii(name) || name.size() != kCommitNameLength || name[kGenerationDigits] != '-' ||
      !name.ends_with(kCommitSuffix)) {
    return fail("unexpected registry commit entry: " + std::string(name));
  }
  auto generation = parse_generation(name.substr(0, kGenerationDigits));
  // Generation 0 belongs to the synthetic empty snapshot, so no file may claim it.
  if (!generation || *generation == 0) return fail("invalid registry commit generation: " + std::string(name));
  std::string_view digest = name.substr(kDigestOffset, 64);
  if (!is_lower_hex(digest, 64)) return fail("invalid registry manifest SHA-256");
  return CommitName{*generation, digest};
}

namespace {

Status remove_leftover(const StorageDir& commits, const std::string& name) {
  const fs::path path = commits / name;
  // A leftover that fails this check stops the load and stays where it is; the prefix alone is not
  // enough to get an entry deleted.
  QOR_CHECK(check_registry_file_path(commits.get(), name, path, "pending registry commit"));
  // Unlinking needs no write bit on the file, so a read-only leftover goes as easily.
  auto removed = platform::remove_file_at(commits.get(), name);
  if (!removed) return fail(registry_io_at(removed.error(), path));
  return {};
}

Result<Snapshot> load_commit(const StorageDir& commits, const std::string& name, const CommitName& parsed,
                             const HostIdentityRecord& host) {
  QOR_TRY(std::string bytes, read_registry_commit(commits, name));
  // Compared before decoding, so bytes that no longer match their name never reach the JSON
  // parser.
  if (digest_to_hex(sha256_bytes(bytes)) != parsed.digest) {
    return fail("registry commit filename/hash mismatch: " + name);
  }
  QOR_TRY(Snapshot snapshot, decode_registry_snapshot(bytes));
  // The journal is keyed by the generation in the name. Without this test a snapshot could be
  // filed, and picked as the latest, under a number it does not hold.
  if (snapshot.generation != parsed.generation) {
    return fail("registry generation does not match filename: " + name);
  }
  if (snapshot.target != host) return fail("registry target policy does not match the current host policy");
  return snapshot;
}

// A new pending file in the journal folder, removed again unless it was published.
class PendingCommit {
 public:
  // Tries another random name only when the last one was taken. Any other failure ends the loop at
  // once, and running out of tries is reported with EEXIST.
  static Result<PendingCommit> create(const StorageDir& commits) {
    for (int attempt = 0; attempt < platform::kTempNameTries; ++attempt) {
      auto suffix = platform::random_alnum(6);
      if (!suffix) return fail(registry_io(suffix.error()));
      std::string name = std::string(kPendingCommitPrefix) + *suffix + ".tmp";
      auto fd = platform::create_new_at(commits.get(), name, kPendingMode);
      if (fd) return PendingCommit(commits, std::move(name), std::move(fd).value());
      if (!fd.error().exists()) return fail(registry_io_at(fd.error(), commits / name));
    }
    return fail(registry_error(RegistryErrorKind::io, "too many temporary files exist", EEXIST));
  }

  PendingCommit(PendingCommit&& other) noexcept
      : commits_(other.commits_), name_(std::move(other.name_)), fd_(std::move(other.fd_)), pending_(other.pending_) {
    // The moved-from object must not delete the file in its destructor, since the new object now
    // owns the name.
    other.pending_ = false;
  }
  PendingCommit& operator=(PendingCommit&&) = delete;
  ~PendingCommit() {
    // A destructor cannot report a failure, so the result is dropped. A file that stays behind
    // still has the pending prefix, and the next load treats it as a leftover.
    if (pending_) (void)platform::remove_file_at(commits_.get(), name_);
  }

  int fd() const { return fd_.get(); }

  Status write(std::string_view bytes) {
    auto written = platform::write_all(fd_.get(), bytes);
    // Synced before publish, so the final name is not given to a file whose bytes have yet to
    // reach the disk.
    if (written) written = platform::sync_fd(fd_.get());
    if (!written) return fail(registry_io(written.error()));
    return {};
  }

  // Renames the pending file to its final name, never replacing an existing file.
  Status publish(std::string_view final_name) {
    auto renamed = platform::rename_noreplace_at(commits_.get(), name_, commits_.get(), final_name);
    if (!renamed) return fail(registry_io(renamed.error()));
    // From here the destructor leaves the file alone; undoing a published commit is the work of
    // discard_published_commit.
    pending_ = false;
    return {};
  }

 private:
  PendingCommit(const StorageDir& commits, std::string name, platform::UniqueFd fd)
      : commits_(commits), name_(std::move(name)), fd_(std::move(fd)) {}

  // A reference, so the StorageDir must outlive this object.
  const StorageDir& commits_;
  std::string name_;
  platform::UniqueFd fd_;
  bool pending_ = true;
};

// The published file read back through its name must hold what was written; it then becomes
// read-only.
Status check_registry_readback(const StorageDir& commits, int published, std::string_view name,
                               const Snapshot& written) {
  auto flushed = platform::sync_fd(published);
  // The new name is an entry of the folder, and syncing the file alone need not make that entry
  // durable.
  if (flushed) flushed = platform::sync_fd(commits.get());
  if (!flushed) return fail(registry_io(flushed.error()));
  // Opens the file again by name instead of using the descriptor at hand, so the check sees what a
  // later load will find.
  QOR_TRY(std::string bytes, read_registry_commit(commits, name));
  QOR_TRY(Snapshot read, decode_registry_snapshot(bytes));
  if (read != written) return fail("registry readback changed after publication: " + std::string(name));
  auto sealed = platform::set_read_only_fd(published);
  if (!sealed) return fail(registry_io(sealed.error()));
  return {};
}

// Removes a published commit whose read-back failed and says what to report.
Error discard_published_commit(const StorageDir& commits, std::string_view name, Error readback) {
  const fs::path path = commits / name;
  // There are three outcomes: a failed stat returns its own error, a failed removal returns a text
  // with both failures, and a successful removal returns readback unchanged.
  auto info = platform::stat_at(commits.get(), name);
  if (!info) return registry_io_at(info.error(), path);
  auto removed = platform::remove_file_at(commits.get(), name);
  if (!removed) {
    return Error("registry commit failed (" + readback.message + ") and rollback of " + shown(path) +
                 " failed: " + removed.error().message);
  }
  return readback;
}

}  // namespace

std::string commit_file_name(std::uint64_t generation, std::string_view digest) {
  // The largest 64-bit value has 20 digits, so the number and its terminator fit. Generation 7
  // becomes 00000000000000000007, and this padding makes names sort in generation order.
  char digits[kGenerationDigits + 1];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(generation));
  return std::string(digits) + "-" + std::string(digest) + std::string(kCommitSuffix);
}

Result<std::string> read_registry_commit(const StorageDir& commits, std::string_view name) {
  constexpr std::string_view label = "registry commit";
  const fs::path path = commits / name;
  // Opened without following a link or blocking on a FIFO, and judged by what was opened: the
  // rules cannot be passed by one file and the read served by another.
  auto opened = platform::open_at(commits.get(), name, platform::Access::read);
  if (!opened) return fail(registry_io_at(opened.error(), path));
  QOR_CHECK(check_registry_file_handle(opened->info, path, label, RegistryByteLimit::applies));
  // Asks for one byte more than allowed: receiving it proves that the file is too long, even if it
  // grew after the handle check.
  auto bytes = platform::read_up_to(opened->fd.get(), kMaxRegistryFileBytes + 1);
  if (!bytes) return fail(registry_io(bytes.error()));
  if (bytes->size() > kMaxRegistryFileBytes) {
    return fail("registry commit exceeds " + std::to_string(kMaxRegistryFileBytes) + " bytes: " + shown(path));
  }
  return std::move(bytes).value();
}

Result<RegistryJournal> load_registry_journal(const StorageDir& commits, const HostIdentityRecord& host) {
  auto names = platform::list_dir(commits.get());
  if (!names) return fail(registry_io(names.error()));
  RegistryJournal journal;
  std::size_t entries = 0;
  for (const std::string& name : *names) {
    // Leftovers count too, because the counter runs before they are skipped; entry 4097 fails the
    // load.
    if (++entries > kMaxJournalEntries) {
      return fail("registry contains more than " + std::to_string(kMaxJournalEntries) + " journal entries");
    }
    // parsed.digest below points into text, so text must live until load_commit has compared it.
    // File operations keep using name as it was listed.
    const std::string text = lossy_utf8(name);
    if (text.starts_with(kPendingCommitPrefix)) {
      QOR_CHECK(remove_leftover(commits, name));
      continue;
    }
    QOR_TRY(CommitName parsed, parse_commit_file_name(text));
    QOR_TRY(Snapshot snapshot, load_commit(commits, name, parsed, host));
    // The folder can hold two files of one generation, since their digests make the names differ.
    // Neither could be called the right one, so the load fails.
    if (!journal.emplace(parsed.generation, std::move(snapshot)).second) {
      return fail("duplicate registry generation " + std::to_string(parsed.generation));
    }
  }
  if (journal.empty()) journal.emplace(0, synthetic_empty_snapshot(host));
  return journal;
}

// Needs a non-empty journal, which a successful load guarantees. The reference is valid only while
// the journal lives.
const Snapshot& latest_journal_entry(const RegistryJournal& journal) { return journal.rbegin()->second; }

// Previous means next lower in the map, not one less: with generations 3 and 7 it returns 3.
const Snapshot* previous_journal_entry(const RegistryJournal& journal) {
  if (journal.size() < 2) return nullptr;
  return &std::next(journal.rbegin())->second;
}

Status write_registry_commit(const StorageDir& commits, const Snapshot& snapshot) {
  // Encoding validates first, so generation 0 or unsorted selections fail before a file exists.
  QOR_TRY(std::string bytes, encode_registry_snapshot(snapshot));
  const std::string name = commit_file_name(snapshot.generation, digest_to_hex(sha256_bytes(bytes)));
  QOR_TRY(PendingCommit pending, PendingCommit::create(commits));
  platform::step_reached("registry.created");
  // Returning early here or at publish destroys pending, which removes its file.
  QOR_CHECK(pending.write(bytes));
  platform::step_reached("registry.pending");
  QOR_CHECK(pending.publish(name));
  platform::step_reached("registry.published");
  // The descriptor still refers to the same file after the rename.
  auto checked = check_registry_readback(commits, pending.fd(), name, snapshot);
  if (!checked) return fail(discard_published_commit(commits, name, std::move(checked).error()));
  platform::step_reached("registry.sealed");
  return {};
}

}  // namespace qor::store
