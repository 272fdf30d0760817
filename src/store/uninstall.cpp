// Uninstall: the deployment is moved into its transaction as the backup, the marker commits the
// removal, and the backup is deleted. Content objects stay for garbage collection.
#include "store/deployment_verify.hpp"
#include "store/install_lock.hpp"
#include "store/lifecycle.hpp"
#include "store/transaction.hpp"
#include "store/tree_ops.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

Status commit_uninstall(const Transaction& transaction, const fs::path& deployment, const fs::path& store_root,
                        const formats::AuthenticatedManifest& runtime, bool& committed) {
  // The deployment leaves its path in a single rename, so until the marker is written it can be
  // put back whole from the backup.
  QOR_CHECK(move_entry(deployment, transaction.dir / kTransactionBackup));
  transaction_step(TransactionKind::uninstall, "backup");
  if (!deployment.has_parent_path()) return fail("uninstall target has no parent directory");
  QOR_CHECK(write_commit_marker(transaction));
  transaction_step(TransactionKind::uninstall, "marker");
  // Set only once the marker is durable. A failure before this line makes the caller roll back,
  // and one after it makes the caller finish the removal.
  committed = true;
  return finish_committed_uninstall(store_root, transaction.dir.path, deployment, runtime.manifest.files);
}

}  // namespace

Result<UninstallOutcome> uninstall_deployment(const fs::path& store_root, const fs::path& deployment,
                                              const std::vector<formats::TrustedPublisher>& trusted) {
  QOR_TRY(LockedStore store, lock_store(store_root, StoreCreation::require));
  // Leftover transactions are settled before the verification, because an interrupted one may
  // still hold a deployment as its backup.
  QOR_CHECK(recover_lifecycle_transactions(store_root));
  QOR_TRY(VerifiedDeployment verified, verify_deployment(store_root, deployment, trusted));
  // This refers into verified, which therefore has to stay alive and unmoved until the end.
  const formats::AuthenticatedManifest& runtime = verified.runtime;

  QOR_TRY(Transaction transaction, begin_transaction(store.dirs, TransactionKind::uninstall, runtime));
  bool committed = false;
  auto removed = commit_uninstall(transaction, verified.path, store_root, runtime, committed);
  if (!removed) {
    // Success here means that recovery completed a committed uninstall, so the function goes on to
    // the last check. An uncommitted failure returns its error from this line.
    QOR_CHECK(settle_failed_transaction(store_root, transaction, verified.path, runtime.manifest.files, committed,
                                        std::move(removed).error()));
  }
  // The path is looked at once more whichever way the removal was completed, before success is
  // reported.
  QOR_TRY(bool still_there, path_exists(verified.path));
  if (still_there) return fail("uninstall left the runtime discoverable: " + shown(verified.path));
  return UninstallOutcome{verified.path, verified.manifest_sha256, runtime.manifest.files.size()};
}

}  // namespace qor::store
