// Recovery of runtime-staging at the start of every store-changing operation: what a crash left
// is finished (a committed transaction), undone (an uncommitted one) or removed (install staging,
// retired transactions). A leftover that cannot be trusted stops every such operation, untouched.
#include <algorithm>
#include <optional>

#include "formats/runtime/runtime_manifest.hpp"
#include "platform/files/file_info.hpp"
#include "store/install_lock.hpp"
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

// What recovery does with one transaction.
enum class Settlement {
  finish,   // committed: the new state is completed
  restore,  // uncommitted with a backup: the old deployment goes back to its path
  discard,  // uncommitted, the deployment never moved: the folder goes
};

struct ExaminedTransaction {
  fs::path dir;
  TransactionKind kind;
  formats::RuntimeManifest manifest;
  fs::path deployment;
  Settlement settlement;
};

// Every check recovery makes of a transaction, made before anything changes: a transaction that
// fails one is left as it is, and a listing can tell what recovery will make of it.
Result<ExaminedTransaction> examine_transaction(const fs::path& store_root, const fs::path& transaction,
                                                TransactionKind kind) {
  const KindLabels labels = labels_of(kind);
  QOR_CHECK(check_storage_directory(transaction, labels.transaction));
  QOR_TRY(ReceiptBytes receipt, read_installed_receipts(transaction / kTransactionReceipt, true));
  auto manifest = formats::decode_runtime_manifest(receipt.manifest);
  if (!manifest) return fail(manifest.error().message);
  QOR_TRY(fs::path deployment, deployment_identity_path(store_root, *manifest));
  ExaminedTransaction examined{transaction, kind, std::move(*manifest), deployment, Settlement::discard};

  const fs::path marker = transaction / kCommitMarker;
  const fs::path backup = transaction / kTransactionBackup;
  QOR_TRY(bool committed, path_exists(marker));
  if (committed) {
    QOR_CHECK(check_marker(marker, kind));
    if (kind == TransactionKind::uninstall) {
      QOR_CHECK(check_uninstall_target_gone(deployment));
    } else {
      QOR_CHECK(check_storage_directory(deployment, "committed repair replacement"));
      QOR_TRY(ReceiptBytes in_place, read_installed_receipts(deployment, true));
      if (in_place != receipt) {
        return fail("committed repair replacement does not match its transaction receipt: " + shown(deployment));
      }
    }
    examined.settlement = Settlement::finish;
    return examined;
  }

  QOR_TRY(bool moved, path_exists(backup));
  if (!moved) return examined;
  QOR_CHECK(check_storage_directory(backup, labels.backup));
  QOR_TRY(ReceiptBytes kept, read_installed_receipts(backup, false));
  if (kept != receipt) {
    return fail("interrupted " + std::string(kind_name(kind)) +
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
  examined.settlement = Settlement::restore;
  return examined;
}

Status recover_transaction(const fs::path& store_root, const fs::path& transaction, TransactionKind kind) {
  QOR_TRY(ExaminedTransaction examined, examine_transaction(store_root, transaction, kind));
  const std::vector<FileRecord>& records = examined.manifest.files;
  const fs::path& deployment = examined.deployment;
  switch (examined.settlement) {
    case Settlement::finish:
      if (kind == TransactionKind::uninstall) {
        return finish_committed_uninstall(store_root, transaction, deployment, records);
      }
      return finish_committed_repair(store_root, transaction, deployment, records);
    case Settlement::restore:
      QOR_CHECK(restore_backup(transaction, deployment,
                               "recovered " + std::string(kind_name(kind)) + " target has no parent directory"));
      break;
    case Settlement::discard: break;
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

// The transaction kind a staging name stands for, if any.
std::optional<TransactionKind> transaction_kind_of(std::string_view name) {
  if (name.starts_with(kind_prefix(TransactionKind::uninstall))) return TransactionKind::uninstall;
  if (name.starts_with(kind_prefix(TransactionKind::repair))) return TransactionKind::repair;
  return std::nullopt;
}

// Whether recovery has anything to do with a staging entry of this name.
bool recovered_name(std::string_view name) {
  return name.starts_with(kCleanupPrefix) || name.starts_with(kInstallPrefix) || transaction_kind_of(name);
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
    } else if (auto kind = transaction_kind_of(name)) {
      QOR_CHECK(recover_transaction(store_root, path, *kind));
    } else if (name.starts_with(kInstallPrefix)) {
      QOR_CHECK(remove_install_staging(path));
    }
  }
  return {};
}

Status recover_before_store_change(const fs::path& store_root) {
  const fs::path staging = store_root / kStagingDir;
  auto names = read_dir_sorted(staging);
  if (!names) {
    // No store or no staging yet: nothing can have been interrupted, and nothing is made here.
    if (names.error().not_found()) return {};
    return fail(std::move(names).error());
  }
  if (std::none_of(names->begin(), names->end(), [](const std::string& name) { return recovered_name(name); })) {
    return {};
  }
  QOR_TRY(LockedStore store, lock_store(store_root, StoreCreation::require));
  return recover_lifecycle_transactions(store_root);
}

std::vector<DiscoveryIssue> find_interrupted_transactions(const fs::path& store_root) {
  const fs::path staging = store_root / kStagingDir;
  std::vector<DiscoveryIssue> issues;
  auto names = read_dir_sorted(staging);
  if (!names) {
    if (!names.error().not_found()) issues.push_back({staging, names.error().message});
    return issues;
  }
  for (const auto& name : *names) {
    auto kind = transaction_kind_of(name);
    if (!kind) continue;
    const fs::path path = staging / name;
    auto examined = examine_transaction(store_root, path, *kind);
    if (!examined) {
      issues.push_back({path, examined.error().message});
    } else if (examined->settlement == Settlement::restore) {
      const formats::RuntimeManifest& m = examined->manifest;
      issues.push_back({path, std::string(kind_name(*kind)) + " of " + m.runtime_id + "@" + m.runtime_version +
                                  " was interrupted; the next change to the runtime store puts " +
                                  (*kind == TransactionKind::uninstall ? "the runtime" : "its previous deployment") +
                                  " back"});
    }
  }
  return issues;
}

}  // namespace qor::store
