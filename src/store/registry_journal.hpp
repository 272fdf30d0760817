#pragma once
// The registry's journal: one file per generation in runtime-store/registry/commits, named by the
// generation and the SHA-256 of its bytes, never changed once written and never pruned. Reading
// checks every file against its name and the host; writing publishes one new generation through
// a pending file that is flushed, renamed without replacing anything and read back.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "store/registry_error.hpp"
#include "store/registry_snapshot.hpp"
#include "store/storage.hpp"

namespace qor::store {

inline constexpr std::size_t kMaxJournalEntries = 4096;
inline constexpr std::string_view kPendingCommitPrefix = ".pending-";

// Generation -> snapshot, ascending; never empty once loaded.
using RegistryJournal = std::map<std::uint64_t, Snapshot>;

// What a commit file's name says: its generation and the digest of its bytes (a view into the
// name).
struct CommitName {
  std::uint64_t generation;
  std::string_view digest;
};

// The name of a journal entry that is not a leftover: 90 ASCII characters, a generation of 20
// digits (1 to the largest 64-bit value), "-", 64 lower-case hex digits, ".json".
Result<CommitName> parse_commit_file_name(std::string_view name);

// The generation as 20 decimal digits, "-", the digest, ".json".
std::string commit_file_name(std::uint64_t generation, std::string_view digest);

// The bytes of the commit name in the journal folder (at most 1048576).
Result<std::string> read_registry_commit(const StorageDir& commits, std::string_view name);

// Every entry of the journal folder checked and decoded, leftovers of interrupted commits deleted;
// without any commit, the synthetic empty snapshot under generation 0. Call it inside a registry
// lock scope only: a pending file of another process would otherwise be taken for a leftover.
Result<RegistryJournal> load_registry_journal(const StorageDir& commits, const HostIdentityRecord& host);

// The snapshot of the greatest generation.
const Snapshot& latest_journal_entry(const RegistryJournal& journal);

// The snapshot of the generation before the latest one; nullptr when the journal holds only one.
const Snapshot* previous_journal_entry(const RegistryJournal& journal);

// Publishes the snapshot as a new commit file. The journal is left as it was on any failure.
Status write_registry_commit(const StorageDir& commits, const Snapshot& snapshot);

}  // namespace qor::store
