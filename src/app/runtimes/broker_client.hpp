#pragma once
// The desktop program's side of the runtime broker: every runtime action is one request on a
// connection of its own, answered by progress messages and one terminal message that relay the
// runtime manager run the broker performed; a cancel is a request of its own on a second
// connection.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/runtimes/broker_connection.hpp"
#include "app/runtimes/operation_tracker.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::runtimes {

inline constexpr std::string_view kBrokerUnavailableLead =
    "The verified Runtime Broker is unavailable. Repair or reinstall AI Qor Studio. ";
inline constexpr std::string_view kCancellingMessage =
    "Stopping the helper; incomplete private staging will be recovered automatically.";
// A request whose broker has sent this many progress messages is given up before another frame
// is read: at most 255 progress messages and the terminal one are read.
inline constexpr std::size_t kBrokerProgressLimit = 256;

// Numbers the broker request ids ("desktop-<pid>-<n>", "cancel-<pid>-<n>") and the internal
// operation ids of the process: one per process, starting at 1.
class RuntimeRequestCounter {
 public:
  std::uint64_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

class RuntimeBrokerClient {
 public:
  RuntimeBrokerClient(BrokerEndpoint endpoint, std::shared_ptr<RuntimeOperations> operations,
                      std::shared_ptr<RuntimeRequestCounter> counter);

  // Sends action for the registered record and returns the result of the manager run the broker
  // performed, relaying its progress into the record. Blocking; every failure carries the fixed
  // lead kBrokerUnavailableLead.
  Result<json::Value> execute_runtime_request(RuntimeOperation& record, const json::Value& action);

  // The runner of the runtime commands: registers the operation, runs the request on the calling
  // (worker) thread, finishes the operation, and keeps paths out of its error.
  Result<json::Value> run_runtime_operation(std::string_view operation_id, std::string_view operation,
                                            const json::Value& request, bool mutating);

  // Sets the cancel flag of the registered operation named operation_id and asks the broker to
  // stop its request in flight, if any; {"cancelling": true, "ok": true}.
  Result<json::Value> cancel_runtime_operation(std::string_view operation_id);

  RuntimeOperations& operations() { return *operations_; }
  RuntimeRequestCounter& counter() { return *counter_; }

 private:
  Result<json::Value> exchange(RuntimeOperation& record, const json::Value& action);
  Status send_cancellation(const std::string& target);

  BrokerEndpoint endpoint_;
  std::shared_ptr<RuntimeOperations> operations_;
  std::shared_ptr<RuntimeRequestCounter> counter_;
  const pid_t pid_;
};

}  // namespace qor::app::runtimes
