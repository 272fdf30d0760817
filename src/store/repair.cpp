// Repair: a complete new tree of hard links is assembled beside the damaged deployment, swapped
// in by two renames (the old one kept as the backup) and committed by the marker.
#include "platform/files/dirs.hpp"
#include "store/deployment_files.hpp"
#include "store/deployment_verify.hpp"
#include "store/install_lock.hpp"
#include "store/layout.hpp"
#include "store/lifecycle.hpp"
#include "store/receipts.hpp"
#include "store/transaction.hpp"
#include "store/tree_links.hpp"
#include "store/tree_ops.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kTreeMode = 0755;

// An already existing folder is turned into an EEXIST failure, so the new links never land among
// entries that something else left there.
Result<StorageDir> create_tree(const Transaction& transaction) {
  const fs::path path = transaction.dir / kTransactionTree;
  bool created = false;
  auto made = platform::make_dir_at(transaction.dir.get(), kTransactionTree, kTreeMode, &created);
  if (made && !created) made = fail(platform::os_error(EEXIST));
  if (!made) return fail(io_error_at(made.error(), path));
  return StorageDir{std::move(made).value(), path};
}

// committed stays false through each early return before the marker and turns true once the marker
// is written, which lets the caller tell a failure before the commit from one after it.
Status replace_repair_files(const fs::path& store_root, const StoreDirs& dirs, const Transaction& transaction,
                            const std::vector<LinkedEntry>& plan, const formats::AuthenticatedManifest& runtime,
                            const fs::path& deployment, bool& committed) {
  QOR_TRY(StorageDir tree, create_tree(transaction));
  LinkCountMap link_counts;
  std::vector<LinkedEntry> linked;
  linked.reserve(plan.size());
  TreeLinker linker(store_root, dirs, tree, kRepairLinkMessages);
  for (const auto& entry : plan) {
    QOR_TRY(TreeLink link, linker.link(entry.record, entry.source, link_counts));
    // The path kept is the one the linker returned, not entry.source, so the verification below
    // works from the source the linker reports.
    linked.push_back({entry.record, std::move(link.source.path)});
  }
  // Deferred durability leaves the writing out to the single flush_filesystem call below, which
  // therefore has to stay ahead of the first move.
  QOR_CHECK(write_receipt_files(tree, runtime, platform::Durability::deferred));
  QOR_CHECK(verify_deployment_files(tree, linked));
  transaction_step(TransactionKind::repair, "tree");

  // The new tree is on disk before the first rename touches the deployment.
  QOR_CHECK(flush_filesystem(dirs.staging));
  // The old tree has to leave first because the new one takes over its path. Until the second move
  // succeeds nothing stands at deployment.
  QOR_CHECK(move_entry(deployment, transaction.dir / kTransactionBackup));
  transaction_step(TransactionKind::repair, "backup");
  if (!deployment.has_parent_path()) return fail("repair target has no parent directory");
  QOR_CHECK(move_entry(tree.path, deployment));
  transaction_step(TransactionKind::repair, "rename");
  {
    // Opened afresh by path, so the receipts are read from what now stands at deployment; tree
    // still shows the path it had inside the transaction folder.
    QOR_TRY(StorageDir moved, open_storage_directory(deployment, "runtime deployment"));
    QOR_CHECK(check_deployment_receipts(store_root, moved, runtime));
  }
  QOR_CHECK(write_commit_marker(transaction));
  transaction_step(TransactionKind::repair, "marker");
  // Set after the marker and before the finishing step, so a failure of that step reaches the
  // caller as one of a committed repair.
  committed = true;
  return finish_committed_repair(store_root, transaction.dir.path, deployment, runtime.manifest.files);
}

}  // namespace

Result<RepairOutcome> repair_deployment(const fs::path& store_root, const fs::path& deployment,
                                        const std::vector<formats::TrustedPublisher>& trusted) {
  QOR_TRY(LockedStore store, lock_store(store_root, StoreCreation::require));
  // Runs under the lock and before the deployment is read, since a repair stopped between its two
  // moves leaves nothing at that path.
  QOR_CHECK(recover_lifecycle_transactions(store_root));
  QOR_TRY(formats::AuthenticatedManifest runtime, verify_installed_receipt(deployment, trusted, false));
  QOR_TRY(fs::path identity, deployment_identity_path(store_root, runtime.manifest));
  if (!same_path_components(identity, deployment)) {
    return fail("repair target is outside its signed identity path: expected " + shown(identity) + ", got " +
                shown(deployment));
  }
  // Reached from the store root without following a link, so the renames below stay in the store.
  QOR_TRY(StorageDir bound, open_identity_directory(store_root, runtime.manifest));
  // A Status tests true on success, so a deployment that already passes returns here, before any
  // transaction begins. A failure is not passed on: it is the reason to continue.
  if (check_deployment_receipts(store_root, bound, runtime)) {
    return RepairOutcome{VerifiedDeployment{identity, runtime.manifest_sha256, runtime}, false};
  }
  QOR_CHECK(count_deployment_files(bound));
  // Resolved before the transaction begins, so a source that cannot be found ends the repair with
  // nothing to undo.
  QOR_TRY(std::vector<LinkedEntry> plan, resolve_restore_sources(store_root, runtime.manifest.files));

  QOR_TRY(Transaction transaction, begin_transaction(store.dirs, TransactionKind::repair, runtime));
  bool committed = false;
  auto replaced = replace_repair_files(store_root, store.dirs, transaction, plan, runtime, identity, committed);
  if (!replaced) {
    // If settling fails, its error is returned. Otherwise control goes on to the verification
    // below, which then decides the result.
    QOR_CHECK(settle_failed_transaction(store_root, transaction, identity, runtime.manifest.files, committed,
                                        std::move(replaced).error()));
  }
  QOR_TRY(VerifiedDeployment verified, verify_deployment(store_root, identity, trusted));
  return RepairOutcome{std::move(verified), true};
}

}  // namespace qor::store
