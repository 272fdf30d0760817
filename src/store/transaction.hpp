#pragma once
// Repair and uninstall transactions: a private folder in runtime-staging holding the runtime's
// receipt, the replacement tree (repair), the old deployment moved aside as the backup, and the
// commit marker. Before the marker a transaction can only be undone, after it only finished.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/runtime/armored.hpp"
#include "store/layout.hpp"
#include "store/objects.hpp"
#include "store/storage.hpp"
#include "store/store_error.hpp"

namespace qor::store {

enum class TransactionKind { repair, uninstall };

inline constexpr std::string_view kCleanupPrefix = "cleanup-";
inline constexpr std::string_view kInstallPrefix = "install-";
inline constexpr std::string_view kTransactionReceipt = "receipt";
inline constexpr std::string_view kTransactionTree = "tree";
inline constexpr std::string_view kTransactionBackup = "backup";
inline constexpr std::string_view kTransactionReplaced = "replaced";
inline constexpr std::string_view kCommitMarker = "committed";

// "repair" or "uninstall": the steps' names begin with it.
std::string_view kind_name(TransactionKind kind);
// "repair-" or "uninstall-".
std::string_view kind_prefix(TransactionKind kind);
// The exact marker content, line feed included.
std::string_view commit_marker_text(TransactionKind kind);

// Tells a test hook that the transaction reached the step "<kind>.<what>".
void transaction_step(TransactionKind kind, std::string_view what);

struct Transaction {
  TransactionKind kind;
  StorageDir dir;  // runtime-staging / prefix + six characters
};

// Creates the transaction with its receipt. It is made under a "cleanup-" name, its receipt
// written and flushed, and only then renamed to its own name, so a crash while the receipt is
// written leaves a folder that recovery simply deletes.
Result<Transaction> begin_transaction(const StoreDirs& dirs, TransactionKind kind,
                                      const formats::AuthenticatedManifest& runtime);

// Writes the commit marker: a new read-only file with the exact text, durable (with its folder)
// before this returns. An existing marker fails.
Status write_commit_marker(const Transaction& transaction);

// Renames a finished transaction to "cleanup-" + its suffix and removes it: "lifecycle
// transaction has no staging parent", "lifecycle transaction has an invalid name: {path}",
// "lifecycle cleanup target already exists: {path}".
Status retire_lifecycle_transaction(const std::filesystem::path& transaction, std::string_view prefix);

// Removes a transaction that is done with: renamed to its "cleanup-" name first, so a crash
// during the removal leaves a folder recovery deletes, never a transaction with half a receipt.
Status discard_transaction(const std::filesystem::path& transaction);

// Puts the backup back at the deployment path. A partial replacement standing there is moved into
// the transaction first (and goes with it), so no crash leaves half a deployment at the path.
Status restore_backup(const std::filesystem::path& transaction, const std::filesystem::path& deployment,
                      std::string_view no_parent_message);

// Undoes an uncommitted transaction: a backup goes back to the deployment path (whatever stands
// there is removed first) and the transaction folder is removed.
Status rollback_transaction(const std::filesystem::path& transaction, const std::filesystem::path& deployment);

// The steps after a repair's marker: backup removed, objects resolved, the deployment checked
// whole, the transaction retired.
Status finish_committed_repair(const std::filesystem::path& store_root, const std::filesystem::path& transaction,
                               const std::filesystem::path& deployment, const std::vector<FileRecord>& records);

// A committed uninstall's deployment path must be free: "committed uninstall target is still
// discoverable: {path}".
Status check_uninstall_target_gone(const std::filesystem::path& deployment);

// The steps after an uninstall's marker: the deployment path must be free, backup removed,
// objects resolved, the transaction retired.
Status finish_committed_uninstall(const std::filesystem::path& store_root,
                                  const std::filesystem::path& transaction,
                                  const std::filesystem::path& deployment,
                                  const std::vector<FileRecord>& records);

// What follows a failed commit step. Uncommitted: the transaction is rolled back, the objects are
// resolved again and error is returned. Committed: recovery finishes the transaction and the
// operation goes on (success). A failure of either is reported together with error.
Status settle_failed_transaction(const std::filesystem::path& store_root, const Transaction& transaction,
                                 const std::filesystem::path& deployment,
                                 const std::vector<FileRecord>& records, bool committed, Error error);

}  // namespace qor::store
