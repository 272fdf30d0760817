#pragma once
// Publishing a filled staging folder under its installation identity. The managed root changes
// only by renames of whole folders inside it, so each name always holds a complete old
// installation, a complete new one, or nothing, and every folder in flight has a name that says
// what it is (".repair-backup-<id>", ".repair-current-<id>", ".staging-..."). Three kinds of
// install share it: a fresh one, a repair in place of an installation of the same signed manifest
// (moved aside to ".repair-backup-<id>"), and a recovery install that completes an interrupted
// repair (whatever stood at <id> goes to ".repair-current-<id>", the preserved
// ".repair-backup-<id>" is retired). After the new folder stands at <id> it is verified again; a
// failure from there on puts the prior state back.
#include <string>
#include <string_view>

#include "app/loras/managed_entries.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_receipt.hpp"

namespace qor::app::loras {

// "The preserved backup could not be retired: <e>".
std::string preserved_backup_retire_error(std::string_view error);
// "The held prior installation could not be retired: <e>".
std::string held_installation_retire_error(std::string_view error);

// The staging folder's files and folders reach the disk as one batch (the file system's flush)
// before the move into place; the root is flushed after it. Failures, in order: the identity rule
// ("Select a valid installed LoRA."); with recovery, a missing backup ("The preserved LoRA recovery
// copy is no longer available.") or a ".repair-current-<id>" already there ("A prior LoRA recovery
// transaction still requires reconciliation."); an invalid staging name; with repair and nothing
// at <id> outside a recovery, "The damaged installed LoRA disappeared before repair."; a staging
// folder that is not where its name says ("The verified LoRA staging identity changed before
// publication. The prior installed LoRA state was restored."); the move's own text; a published
// folder that fails verification, or a replaced entry that cannot be retired: that cause followed
// by " The prior installed LoRA state was restored." A failure inside the rollback stops it with
// its own text, leaving the names for the start-up reconciliation. The staging folder is closed in
// every outcome; a failure before the move leaves it for the caller to remove.
Result<formats::ReceiptManifest> publish_lora_installation(const ManagedLoraRoot& root, std::string_view installation_id,
                                                           std::string_view staging_name, ManagedEntry staging,
                                                           bool repair, bool recovery);

}  // namespace qor::app::loras
