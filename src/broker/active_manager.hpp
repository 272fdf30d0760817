#pragma once
// The one runtime manager run in progress: its child, shared between the run that started it and
// the broker's active-manager slot, through which a cancellation or the broker's stop reaches it.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "broker/protocol/broker_error.hpp"
#include "core/guarded.hpp"
#include "platform/process/job.hpp"

namespace qor::broker {

// The running manager in its kill-on-close job. The lock is the manager process lock: every exit
// poll, every kill and the final close hold it, never for longer than one of them.
using ManagerProcess = Guarded<platform::Job>;

struct ActiveManager {
  std::string request_id;                   // the request whose run this is
  std::shared_ptr<ManagerProcess> process;
  std::optional<uid_t> requester;           // the client that asked; none for the broker's own runs
};

// At most one record, under the active manager lock.
using ActiveManagerSlot = Guarded<std::optional<ActiveManager>>;

// Stores the record, unless the slot holds one ("another manager process is already active").
Status register_active_manager(ActiveManagerSlot& slot, ActiveManager record);

// Empties the slot if it holds this process's record; proceeds even on a broken lock.
void clear_active_manager(ActiveManagerSlot& slot, const ManagerProcess& process);

// A copy of the record, taken under the lock and released at once.
Result<std::optional<ActiveManager>> active_manager_record(ActiveManagerSlot& slot);

// Kills the manager and everything it started, without waiting: the run sees its output end and
// finishes by itself. A manager that has already ended counts as stopped.
Status terminate_manager(ManagerProcess& process);

}  // namespace qor::broker
