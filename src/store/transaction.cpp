/*
 * Carries a repair or uninstall from its staging folder to its end. begin_transaction makes the
 * folder with a durable receipt, and write_commit_marker separates undoing from finishing:
 * rollback_transaction serves the one side, the two finish functions the other. The progress of a
 * transaction is kept in its folder's entries on disk, so these functions look at what exists
 * instead of relying on earlier steps in the same process. settle_failed_transaction picks the
 * direction from the caller's committed flag.
 */
#include "store/transaction.hpp"

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/files/publish.hpp"
#include "platform/files/random_name.hpp"
#include "store/deployment_files.hpp"
#include "store/lifecycle.hpp"
#include "store/receipts.hpp"
#include "platform/step_hook.hpp"
#include "store/tree_ops.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kTransactionMode = 0700;
constexpr mode_t kReceiptFolderMode = 0755;
constexpr mode_t kMarkerMode = 0444;

// A step named after the transaction prefix it belongs to ("repair-" gives "repair.<what>").
void prefix_step([[maybe_unused]] std::string_view prefix, [[maybe_unused]] std::string_view what) {
#if QOR_TEST_HOOKS
  platform::step_reached(std::string(prefix.substr(0, prefix.size() - 1)) + "." + std::string(what));
#endif
}

// A missing backup counts as success, so a finish that was interrupted after this removal can be
// run again. The storage check comes before anything is deleted.
Status remove_backup(const fs::path& transaction, std::string_view label) {
  const fs::path backup = transaction / kTransactionBackup;
  QOR_TRY(bool present, path_exists(backup));
  if (!present) return {};
  QOR_CHECK(check_storage_directory(backup, label));
  return remove_tree_checked(backup);
}

}  // namespace

std::string_view kind_name(TransactionKind kind) { return kind == TransactionKind::repair ? "repair" : "uninstall"; }

std::string_view kind_prefix(TransactionKind kind) {
  return kind == TransactionKind::repair ? "repair-" : "uninstall-";
}

std::string_view commit_marker_text(TransactionKind kind) {
  return kind == TransactionKind::repair ? "qorruntime-repair-committed-v1\n" : "qorruntime-uninstall-committed-v1\n";
}

void transaction_step(TransactionKind kind, std::string_view what) { prefix_step(kind_prefix(kind), what); }

Result<Transaction> begin_transaction(const StoreDirs& dirs, TransactionKind kind,
                                      const formats::AuthenticatedManifest& runtime) {
  // Each round draws a new random suffix and writes a fresh receipt; only a clash on the final
  // name leads to another round.
  for (int attempt = 0; attempt < platform::kTempNameTries; ++attempt) {
    auto made = platform::make_temp_dir_at(dirs.staging.get(), kCleanupPrefix, kTransactionMode);
    if (!made) return fail(io_error_at(made.error(), dirs.staging / kCleanupPrefix));
    const fs::path cleanup = dirs.staging / made->name;
    auto written = [&]() -> Status {
      bool created = false;
      auto receipt = platform::make_dir_at(made->fd.get(), kTransactionReceipt, kReceiptFolderMode, &created);
      // make_dir_at also succeeds on a folder that is already there, and created tells the two
      // cases apart. A receipt folder not made by this call is refused as EEXIST, so the receipt
      // is not mixed with files of unknown origin.
      if (receipt && !created) receipt = fail(platform::os_error(EEXIST));
      if (!receipt) return fail(io_error_at(receipt.error(), cleanup / kTransactionReceipt));
      // The receipt files are written without a flush of their own. The one file system flush that
      // follows makes them durable together, and it must come before the rename that gives the
      // folder its transaction name.
      QOR_CHECK(write_receipt_files(StorageDir{std::move(receipt).value(), cleanup / kTransactionReceipt}, runtime,
                                    platform::Durability::deferred));
      return flush_filesystem(dirs.staging);
    }();
    if (!written) {
      (void)remove_tree_checked(cleanup);
      return fail(std::move(written).error());
    }
    transaction_step(kind, "receipt");

    // The random part carries over: "cleanup-Ab12Cd" becomes "repair-Ab12Cd" for a repair, and
    // retiring the transaction later turns it back.
    const std::string name = std::string(kind_prefix(kind)) + made->name.substr(kCleanupPrefix.size());
    auto renamed = platform::rename_noreplace_at(dirs.staging.get(), made->name, dirs.staging.get(), name);
    if (!renamed) {
      (void)remove_tree_checked(cleanup);
      // The folder has been removed by now, so a retry leaves nothing behind. Errors other than a
      // taken name would not be cured by a new suffix and are returned.
      if (renamed.error().exists()) continue;
      return fail(io_error_at(renamed.error(), dirs.staging / name));
    }
    // Flushing the staging folder makes the new name durable before the caller starts to move the
    // deployment.
    QOR_CHECK(flush_dir(dirs.staging));
    transaction_step(kind, "transaction");
    // The descriptor was opened under the cleanup name and still refers to the same folder after
    // the rename, so only the path has to be the new one.
    return Transaction{kind, StorageDir{std::move(made->fd), dirs.staging / name}};
  }
  return fail(io_error_at(platform::os_error(EEXIST), dirs.staging / kind_prefix(kind)));
}

Status write_commit_marker(const Transaction& transaction) {
  // Written beside its name and renamed into place: a marker exists only whole and read-only.
  auto written = platform::publish_file_at(transaction.dir.get(), kCommitMarker, commit_marker_text(transaction.kind),
                                           kMarkerMode, platform::Overwrite::refuse, platform::Durability::flush);
  if (!written) return fail(io_error_at(written.error(), transaction.dir / kCommitMarker));
  return {};
}

Status retire_lifecycle_transaction(const fs::path& transaction, std::string_view prefix) {
  // The cleanup name is built beside the transaction, which needs both a parent folder and a name
  // to work from.
  if (!transaction.has_parent_path() || !transaction.has_filename()) {
    return fail("lifecycle transaction has no staging parent");
  }
  const std::string name = transaction.filename().native();
  if (!name.starts_with(prefix)) return fail("lifecycle transaction has an invalid name: " + shown(transaction));
  // The prefix is swapped and the suffix kept: "uninstall-Ab12Cd" with the prefix "uninstall-"
  // gives "cleanup-Ab12Cd".
  const fs::path cleanup = transaction.parent_path() / (std::string(kCleanupPrefix) + name.substr(prefix.size()));
  // The move would refuse a taken name as well, but only with a general I/O error; looking first
  // gives the message its own wording.
  QOR_TRY(bool taken, path_exists(cleanup));
  if (taken) return fail("lifecycle cleanup target already exists: " + shown(cleanup));
  // move_entry flushes the staging folder, so the cleanup name is on disk before the first entry
  // is deleted.
  QOR_CHECK(move_entry(transaction, cleanup));
  prefix_step(prefix, "retired");
  QOR_CHECK(remove_tree_checked(cleanup));
  prefix_step(prefix, "cleaned");
  return {};
}

Status discard_transaction(const fs::path& transaction) {
  const std::string name = transaction.filename().native();
  // The kind is read back from the folder's name. A name with neither prefix, such as
  // "install-Ab12Cd", is removed where it stands without a rename.
  for (TransactionKind kind : {TransactionKind::repair, TransactionKind::uninstall}) {
    if (name.starts_with(kind_prefix(kind))) return retire_lifecycle_transaction(transaction, kind_prefix(kind));
  }
  return remove_tree_checked(transaction);
}

Status restore_backup(const fs::path& transaction, const fs::path& deployment,
                      std::string_view no_parent_message) {
  QOR_TRY(bool replaced, path_exists(deployment));
  // The move that brings the backup home refuses an existing target, so the path has to be freed
  // first. A crash between the two moves leaves the path empty and the backup in place, and
  // another rollback then skips this move and does the next one.
  if (replaced) QOR_CHECK(move_entry(deployment, transaction / kTransactionReplaced));
  if (!deployment.has_parent_path()) return fail(std::string(no_parent_message));
  return move_entry(transaction / kTransactionBackup, deployment);
}

Status rollback_transaction(const fs::path& transaction, const fs::path& deployment) {
  QOR_TRY(bool present, path_exists(transaction));
  // Nothing left to undo is a success, so a rollback can be repeated.
  if (!present) return {};
  QOR_CHECK(check_storage_directory(transaction, "repair transaction directory"));
  // The backup shows how far the transaction got. Without one the deployment was either not moved
  // yet or has already been put back, so whatever stands at its path is left alone.
  QOR_TRY(bool moved, path_exists(transaction / kTransactionBackup));
  if (moved) {
    QOR_CHECK(check_storage_directory(transaction / kTransactionBackup, "repair backup"));
    // Whatever stands at the deployment path is a partial replacement.
    QOR_CHECK(restore_backup(transaction, deployment, "repair rollback target has no parent directory"));
  }
  return discard_transaction(transaction);
}

Status finish_committed_repair(const fs::path& store_root, const fs::path& transaction, const fs::path& deployment,
                               const std::vector<FileRecord>& records) {
  QOR_CHECK(remove_backup(transaction, "committed repair backup"));
  transaction_step(TransactionKind::repair, "backup-removed");
  QOR_CHECK(resolve_restore_sources(store_root, records));
  QOR_TRY(StorageDir dir, open_storage_directory(deployment, "runtime deployment"));
  // One folder cache serves both the search for the linked objects and the verification after it.
  FolderCache folders;
  std::vector<LinkedEntry> entries;
  entries.reserve(records.size());
  for (const auto& record : records) {
    QOR_TRY(LinkedObject linked, find_linked_object(store_root, dir, record, {.folders = &folders}));
    entries.push_back({record, std::move(linked.path)});
  }
  // The store path found for each record goes with it into one check of the whole deployment. The
  // transaction is retired only once this passes; a failure leaves its folder and marker in place
  // for a later attempt.
  QOR_CHECK(verify_deployment_files(dir, entries, {.folders = &folders}));
  return retire_lifecycle_transaction(transaction, kind_prefix(TransactionKind::repair));
}

Status check_uninstall_target_gone(const fs::path& deployment) {
  QOR_TRY(bool present, path_exists(deployment));
  if (present) return fail("committed uninstall target is still discoverable: " + shown(deployment));
  return {};
}

Status finish_committed_uninstall(const fs::path& store_root, const fs::path& transaction,
                                  const fs::path& deployment, const std::vector<FileRecord>& records) {
  // This comes before the removal of the backup, so nothing is deleted while something still
  // stands at the deployment path.
  QOR_CHECK(check_uninstall_target_gone(deployment));
  QOR_CHECK(remove_backup(transaction, "committed uninstall backup"));
  transaction_step(TransactionKind::uninstall, "backup-removed");
  QOR_CHECK(resolve_restore_sources(store_root, records));
  return retire_lifecycle_transaction(transaction, kind_prefix(TransactionKind::uninstall));
}

Status settle_failed_transaction(const fs::path& store_root, const Transaction& transaction,
                                 const fs::path& deployment, const std::vector<FileRecord>& records,
                                 bool committed, Error error) {
  const std::string lead = "runtime " + std::string(kind_name(transaction.kind));
  if (committed) {
    // Past the marker the old state is no longer an option, so recovery takes over from the disk.
    // When it succeeds, the original error is dropped, because the operation has reached its goal
    // after all.
    if (auto recovered = recover_lifecycle_transactions(store_root); !recovered) {
      return fail(lead + " committed but cleanup failed (" + error.message + ") and recovery failed: " +
                  recovered.error().message);
    }
    return {};
  }
  if (auto rolled_back = rollback_transaction(transaction.dir.path, deployment); !rolled_back) {
    return fail(lead + " failed (" + error.message + ") and rollback failed: " + rolled_back.error().message);
  }
  QOR_CHECK(resolve_restore_sources(store_root, records));
  // A rollback that worked still means a failed operation, so the caller gets the error that
  // started it.
  return fail(std::move(error));
}

}  // namespace qor::store
