/*
 * Runs runtime operations by exchanging framed JSON messages with the Runtime Broker over a
 * socket. run_runtime_operation registers the operation, exchange sends its request and reads
 * progress until a result or an error arrives, and guards clean up on the way out.
 * cancel_runtime_operation works beside a running exchange through the shared operation record: it
 * sets the cancel flag, reads the id of the request in flight and names that id to the broker in a
 * request of its own.
 */
#include "app/runtimes/broker_client.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "app/runtimes/manager_message.hpp"
#include "app/runtimes/path_redaction.hpp"
#include "broker/protocol/broker_message.hpp"
#include "broker/protocol/broker_request.hpp"
#include "broker/protocol/frame.hpp"
#include "core/exception_text.hpp"

namespace qor::app::runtimes {
namespace {

// The operation named by the progress of a run for operation.
std::string_view progress_operation_of(std::string_view operation) {
  // Progress for this one operation carries a different name from the one it was started with;
  // without the mapping its first progress message would be refused as a mismatch.
  return operation == "installBundledBaseline" ? std::string_view("installBaselineBundle") : operation;
}

// Clears the record's request slot when the exchange ends, if it still holds this request.
class RequestSlotGuard {
 public:
  RequestSlotGuard(RuntimeOperation& record, std::string id) : record_(record), id_(std::move(id)) {}
  RequestSlotGuard(const RequestSlotGuard&) = delete;
  RequestSlotGuard& operator=(const RequestSlotGuard&) = delete;
  ~RequestSlotGuard() {
    // A destructor cannot report a failed lock, so it takes the variant that yields the slot even
    // then.
    auto slot = record_.broker_request_id.lock_even_if_broken();
    // The id is compared so that a newer request's entry is not cleared by an older guard.
    if (*slot && **slot == id_) slot->reset();
  }

 private:
  RuntimeOperation& record_;
  std::string id_;
};

// Finishes the operation whatever way the runner ends.
class FinishGuard {
 public:
  FinishGuard(RuntimeOperations& operations, std::string id) : operations_(operations), id_(std::move(id)) {}
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  ~FinishGuard() { operations_.finish_runtime_operation(id_); }

 private:
  RuntimeOperations& operations_;
  std::string id_;
};

}  // namespace

// The process id and the shared counter together form the request ids, which replies are matched
// against.
RuntimeBrokerClient::RuntimeBrokerClient(BrokerEndpoint endpoint, std::shared_ptr<RuntimeOperations> operations,
                                         std::shared_ptr<RuntimeRequestCounter> counter)
    : endpoint_(std::move(endpoint)),
      operations_(std::move(operations)),
      counter_(std::move(counter)),
      pid_(::getpid()) {}

// Puts the common lead before every error of the exchange, cancellation included.
Result<json::Value> RuntimeBrokerClient::execute_runtime_request(RuntimeOperation& record, const json::Value& action) {
  auto result = exchange(record, action);
  if (!result) return fail(std::string(kBrokerUnavailableLead) + result.error().message);
  return result;
}

Result<json::Value> RuntimeBrokerClient::exchange(RuntimeOperation& record, const json::Value& action) {
  // A cancellation requested before this point ends the run with nothing sent.
  if (record.cancel_requested.load(std::memory_order_acquire)) return fail(std::string(kOperationCancelled));
  // Process 4120 with counter value 7 gives "desktop-4120-7". Cancellations draw on the same
  // counter but start with "cancel-".
  const std::string request_id = "desktop-" + std::to_string(pid_) + "-" + std::to_string(counter_->next());
  auto request = broker::BrokerRequest::create(request_id, action);
  if (!request) return fail("Could not prepare the Runtime Broker request: " + request.error().message);
  {
    // The id is stored before connecting, so a cancellation can already name it while the
    // connection is being made. The lock ends with this block; held longer, it would keep
    // cancel_runtime_operation waiting for the whole exchange.
    auto slot = record.broker_request_id.lock();
    if (!slot) return fail("The Runtime Broker request lock is unavailable.");
    **slot = request_id;
  }
  // Created only once the slot holds the id, so that every return below clears it.
  RequestSlotGuard slot_guard(record, request_id);
  const std::string encoded = request->to_json();
  if (encoded.size() > broker::kMaxBrokerFrameBytes) {
    return fail("The Runtime Broker request exceeded its private protocol limit.");
  }
  // The cancel flag goes along so that connecting can take notice of it.
  QOR_TRY(BrokerSocket socket, connect_runtime_broker(endpoint_, &record.cancel_requested));
  auto sent = broker::write_broker_frame(socket, encoded, broker::kMaxBrokerFrameBytes);
  if (!sent) return fail("Could not send the Runtime Broker request: " + broker::protocol_detail(sent.error()));

  const std::string_view expected_operation = progress_operation_of(record.operation);
  std::size_t progress_count = 0;
  while (true) {
    // Checked before each read: once the limit is reached the run fails without looking at the
    // next frame, even if that would have been the result.
    if (progress_count >= kBrokerProgressLimit) {
      return fail("The Runtime Broker emitted too many protocol messages.");
    }
    auto frame = broker::read_broker_frame(socket, broker::kMaxBrokerFrameBytes);
    if (!frame) return fail("Could not read the Runtime Broker response: " + broker::protocol_detail(frame.error()));
    auto message = broker::parse_broker_message(*frame);
    if (!message) return fail("The Runtime Broker response is invalid: " + message.error().message);
    // Checked before the payload is looked at, so nothing from another request's reply reaches the
    // record.
    if (message->request_id != request_id) return fail("The Runtime Broker response did not match this request.");
    QOR_TRY(ManagerMessage payload, read_manager_message(std::move(message->payload)));
    if (auto* progress = std::get_if<ManagerProgress>(&payload)) {
      if (progress->operation != expected_operation) return fail("The Runtime Broker progress operation did not match.");
      record_runtime_progress(record, progress->phase, progress->message);
      ++progress_count;
      continue;
    }
    // An error payload is the broker's own answer; its text is passed on without a further lead
    // here.
    if (auto* failure = std::get_if<Error>(&payload)) return fail(*failure);
    return std::move(std::get<ManagerOutcome>(payload).result);
  }
}

Result<json::Value> RuntimeBrokerClient::run_runtime_operation(std::string_view operation_id, std::string_view operation,
                                                               const json::Value& request, bool mutating) {
  // When the operation cannot begin, this returns before the guard exists, so
  // finish_runtime_operation is not called for an operation this call did not start.
  QOR_TRY(std::shared_ptr<RuntimeOperation> record,
          operations_->begin_runtime_operation(operation_id, operation, mutating));
  FinishGuard finish(*operations_, std::string(operation_id));
  // Exceptions become error results here and so pass through the same path redaction as ordinary
  // failures.
  Result<json::Value> result = run_catching("The runtime operation task stopped unexpectedly: ",
                                            [&] { return execute_runtime_request(*record, request); });
  // Only error texts are redacted; a successful result is returned as it came.
  if (!result) return fail(redact_path_text(result.error().message, kErrorPathFallback));
  return result;
}

Result<json::Value> RuntimeBrokerClient::cancel_runtime_operation(std::string_view operation_id) {
  if (!is_valid_operation_id(operation_id)) return fail(std::string(kInvalidOperationId));
  QOR_TRY(std::shared_ptr<RuntimeOperation> record, operations_->find_runtime_operation(operation_id));
  // Set before the slot is read. A run that has not reached its first check stops there by itself,
  // and one that has already stored its id is found below.
  record->cancel_requested.store(true, std::memory_order_seq_cst);
  std::optional<std::string> in_flight;
  {
    auto slot = record->broker_request_id.lock();
    if (!slot) return fail("The Runtime Broker request lock is unavailable.");
    // Copied out so that the lock is not held during the socket traffic of send_cancellation.
    in_flight = **slot;
  }
  // Without a request in flight the flag alone carries the cancellation. If the broker refuses,
  // the error is returned but the flag stays set.
  if (in_flight) QOR_CHECK(send_cancellation(*in_flight));
  // Recorded only after the broker has accepted the cancellation or when there was no request to
  // cancel.
  record_runtime_progress(*record, "cancelling", kCancellingMessage);
  json::Object answer;
  answer.push_back("cancelling", true);
  answer.push_back("ok", true);
  return json::Value(std::move(answer));
}

// Asks the broker to cancel the request with the id target, over a second connection, because the
// first is busy with the exchange being cancelled.
Status RuntimeBrokerClient::send_cancellation(const std::string& target) {
  const std::string request_id = "cancel-" + std::to_string(pid_) + "-" + std::to_string(counter_->next());
  json::Object action;
  action.push_back("targetRequestId", target);
  action.push_back("type", "cancelOperation");
  auto request = broker::BrokerRequest::create(request_id, json::Value(std::move(action)));
  if (!request) return fail("Could not prepare Runtime Broker cancellation: " + request.error().message);
  const std::string encoded = request->to_json();
  // No cancel flag is passed: the operation's own flag is already set by now and concerns the run,
  // not this request.
  QOR_TRY(BrokerSocket socket, connect_runtime_broker(endpoint_, nullptr));
  auto sent = broker::write_broker_frame(socket, encoded, broker::kMaxBrokerFrameBytes);
  if (!sent) return fail("Could not send Runtime Broker cancellation: " + broker::protocol_detail(sent.error()));
  // Exactly one frame is read, so a progress message in its place is an error and not something to
  // wait past.
  auto frame = broker::read_broker_frame(socket, broker::kMaxBrokerFrameBytes);
  if (!frame) return fail("Could not read Runtime Broker cancellation: " + broker::protocol_detail(frame.error()));
  auto message = broker::parse_broker_message(*frame);
  if (!message) return fail("Runtime Broker cancellation response is invalid: " + message.error().message);
  if (message->request_id != request_id) return fail("Runtime Broker cancellation did not match this request.");
  QOR_TRY(ManagerMessage payload, read_manager_message(std::move(message->payload)));
  if (std::holds_alternative<ManagerProgress>(payload)) {
    return fail("Runtime Broker cancellation returned progress without a result.");
  }
  if (auto* failure = std::get_if<Error>(&payload)) return fail(*failure);
  const json::Value& result = std::get<ManagerOutcome>(payload).result;
  if (!result.is_object()) return fail("Runtime Broker cancellation returned no result.");
  const json::Value* ok = result.find("ok");
  // A missing "ok", one that is not a boolean and a false one all count as a refusal.
  if (!ok || !ok->if_bool() || !*ok->if_bool()) return fail("The Runtime Broker operation is no longer cancellable.");
  return {};
}

}  // namespace qor::app::runtimes
