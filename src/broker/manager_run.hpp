#pragma once
// One run of the runtime manager for a broker request: the pinned manager started confined in a
// kill-on-close job, the request written to its input, its output pumped and checked, its exit
// status matched against its terminal message, and everything released on every way out.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "broker/active_manager.hpp"
#include "broker/pinned_manager.hpp"
#include "broker/protocol/broker_error.hpp"
#include "broker/protocol/broker_message.hpp"
#include "broker/protocol/byte_stream.hpp"
#include "core/json_value.hpp"
#include "platform/process/process.hpp"

namespace qor::broker {

// What every run of one broker needs: the manager it pinned at start, the publisher it trusts,
// and the slot of the run in progress.
struct ManagerHost {
  ManagerHost(PinnedManager pinned, std::string key) : manager(std::move(pinned)), publisher_key(std::move(key)) {}

  PinnedManager manager;
  std::string publisher_key;  // armored Ed25519 public key text
  ActiveManagerSlot active_manager;
};

struct ManagerRun {
  std::string request_id;  // the broker request the run serves
  json::Value action;      // what the manager receives, unchanged
  std::string operation;   // the action's type, which every progress message must name
  std::string store_root;
  ByteStream* sink = nullptr;      // streaming: progress goes to this client at once; null: silent
  std::optional<uid_t> requester;  // the client that asked (recorded with the active run)
};

// Runs the manager once on the calling thread, which must outlive the run: the manager dies with
// it. Returns the terminal message, wrapped under the run's request id and not yet sent.
Result<std::vector<BrokerMessage>> run_manager_operation(ManagerHost& host, const ManagerRun& run);

// The detail of an exit status that disagrees with the terminal message, when standard error
// said nothing: "exit code: {code}", or "signal: {number}" for a manager ended by a signal.
std::string exit_status_detail(const platform::ExitStatus& status);

}  // namespace qor::broker
