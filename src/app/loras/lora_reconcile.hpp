#pragma once
// The start-up pass over the managed LoRA store. A repair replaces an installation in several
// moves; a process that stopped between two of them left ".repair-current-<id>" or
// ".repair-backup-<id>" beside, or instead of, the installation. This turns every such
// combination back into one installation, retires and removes the copies no longer needed, and
// then sweeps staging and retired leftovers. Isolated uninstalls are left for the next uninstall
// of their LoRA to resume.
#include <filesystem>

#include "core/result.hpp"

namespace qor::app::loras {

// Prepares the root, then, in this order: every ".repair-current-<id>" (in name order) becomes
// <id> when none is there; is retired with any ".repair-backup-<id>" when the installation at <id>
// verifies and is the one its receipt's package file name would create; or takes the place of an
// <id> that does not (that one retired as "rejected" and removed). Then every
// ".repair-backup-<id>" whose receipt can be read becomes <id> when none is there; is retired when
// <id> verifies and holds the same signed manifest; stays when <id> verifies with another one; or
// takes the place of an <id> that fails verification. The sweep runs only when all that
// succeeded. The first failure stops everything after it and is returned ("A preserved LoRA
// repair transaction has an invalid identity.", "A preserved LoRA repair backup has an invalid
// identity." or the failing step's message); what was already moved stays moved, so the next
// start begins again from the names then present.
Status reconcile_managed_lora_root(const std::filesystem::path& managed_root);

}  // namespace qor::app::loras
