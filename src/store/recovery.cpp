// Recovery of runtime-staging at the start of every store-changing operation: what a crash left
// is finished (a committed transaction), undone (an uncommitted one) or removed (install staging,
// retired transactions). A leftover that cannot be trusted stops every such operation, untouched.
#include "formats/runtime/runtime_manifest.hpp"
#include "platform/files/file_info.hpp"
#include "store/layout.hpp"
#include "store/lifecycle.hpp"
#include "store/receipts.hpp"
#include "store/transaction.hpp"
#include "store/tree_ops.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

struct KindLabels {
  std::string_view transaction;
  std::string_view marker;
  std::string_view backup;
};

KindLabels labels_of(TransactionKind kind) {
  if (kind == TransactionKind::repair) return {"repair transaction directory", "repair commit marker", "repair backup"};
  return {"uninstall transaction directory", "uninstall commit marker", "uninstall backup"};
}

// The marker must be read-only and hold exactly its text; anything else is the same finding.
Status check_marker(const fs::path& marker, TransactionKind kind) {
  const std::string_view text = commit_marker_text(kind);
  auto bytes = read_receipt_file(marker, text.size(), labels_of(kind).marker, true);
  if (!bytes || *bytes != text) {
    return fail(std::string(kind_name(kind)) + " commit marker is invalid: " + shown(marker));
  }
  return {};
}

Status recover_transaction(const fs::path& store_root, const fs::path& transaction, TransactionKind kind) {
  const KindLabels labels = labels_of(kind);
  const std::string kind_text(kind_name(kind));
  QOR_CHECK(check_storage_directory(transaction, labels.transaction));
  QOR_TRY(ReceiptBytes receipt, read_installed_receipts(transaction / kTransactionReceipt, true));
  auto manifest = formats::decode_runtime_manifest(receipt.manifest);
  if (!manifest) return fail(manifest.error().message);
  const std::vector<FileRecord>& records = manifest->files;
  QOR_TRY(fs::path deployment, deployment_identity_path(store_root, *manifest));

  const fs::path marker = transaction / kCommitMarker;
  const fs::path backup = transaction / kTransactionBackup;
  QOR_TRY(bool committed, path_exists(marker));
  if (committed) {
    QOR_CHECK(check_marker(marker, kind));
    if (kind == TransactionKind::uninstall) {
      return finish_committed_uninstall(store_root, transaction, deployment, records);
    }
    QOR_CHECK(check_storage_directory(deployment, "committed repair replacement"));
    QOR_TRY(ReceiptBytes in_place, read_installed_receipts(deployment, true));
    if (in_place != receipt) {
      return fail("committed repair replacement does not match its transaction receipt: " + shown(deployment));
    }
    return finish_committed_repair(store_root, transaction, deployment, records);
  }

  QOR_TRY(bool moved, path_exists(backup));
  if (moved) {
    QOR_CHECK(check_storage_directory(backup, labels.backup));
    QOR_TRY(ReceiptBytes kept, read_installed_receipts(backup, false));
    if (kept != receipt) {
      return fail("interrupted " + kind_text +
                  " backup does not match its transaction receipt: " + shown(backup));
    }
    QOR_TRY(bool replaced, path_exists(deployment));
    if (replaced) {
      if (kind == TransactionKind::uninstall) {
        return fail("uncommitted uninstall has both a backup and discoverable runtime: " + shown(deployment));
      }
      QOR_CHECK(check_storage_directory(deployment, "repair replacement"));
      QOR_TRY(ReceiptBytes replacement, read_installed_receipts(deployment, false));
      if (replacement != kept) {
        return fail("interrupted repair replacement does not match its backup receipt: " + shown(deployment));
      }
    }
    QOR_CHECK(restore_backup(transaction, deployment, "recovered " + kind_text + " target has no parent directory"));
  }
  QOR_CHECK(discard_transaction(transaction));
  QOR_CHECK(resolve_restore_sources(store_root, records));
  return {};
}

Status remove_install_staging(const fs::path& path) {
  auto info = platform::stat_path(path);
  if (!info) return fail(io_error_at(info.error(), path));
  QOR_CHECK(check_storage_attributes(*info, path));
  if (!info->is_directory()) return fail("runtime staging entry is not a directory: " + shown(path));
  return remove_tree_checked(path);
}

}  // namespace

Status recover_lifecycle_transactions(const fs::path& store_root) {
  const fs::path staging = store_root / kStagingDir;
  QOR_TRY(std::vector<std::string> names, read_dir_sorted(staging));
  for (const auto& name : names) {
    const fs::path path = staging / name;
    if (name.starts_with(kCleanupPrefix)) {
      QOR_CHECK(check_storage_directory(path, "repair cleanup directory"));
      QOR_CHECK(remove_tree_checked(path));
    } else if (name.starts_with(kind_prefix(TransactionKind::uninstall))) {
      QOR_CHECK(recover_transaction(store_root, path, TransactionKind::uninstall));
    } else if (name.starts_with(kind_prefix(TransactionKind::repair))) {
      QOR_CHECK(recover_transaction(store_root, path, TransactionKind::repair));
    } else if (name.starts_with(kInstallPrefix)) {
      QOR_CHECK(remove_install_staging(path));
    }
  }
  return {};
}

}  // namespace qor::store
