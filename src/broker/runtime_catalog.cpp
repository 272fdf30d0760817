/*
 * Builds, caches and serves the merged runtime catalog. A request goes through
 * serve_catalog_request: load_catalog first decides whether the cached catalog still holds, a hit
 * is answered from memory, and a miss lists the stores, merges them, replies, fills the cache and
 * tries to save a checkpoint. The state's catalog_checkpointed flag links the steps: while it is
 * set, the cache must be revalidated against the checkpoint before use; while it is clear, the
 * cache stands as it is. warm_up_catalog sends a list through the dispatcher at start so that the
 * cache is filled early.
 */
#include "broker/runtime_catalog.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker/bundled_fast_path.hpp"
#include "broker/catalog_merge.hpp"
#include "broker/client_connection.hpp"
#include "broker/dispatch.hpp"
#include "broker/manager_run.hpp"

namespace qor::broker {
namespace {

// The longest the first change position waits for the start's own writes to lie behind it: the
// fence counts a change from one second before its position, in whole seconds.
constexpr std::chrono::seconds kStartWritesSettleLimit{3};

json::Value list_action() {
  json::Object action;
  action.push_back("type", "list");
  return action;
}

// Takes every reply and keeps none: the client of the broker's own start-up list.
class DiscardStream final : public ByteStream {
 public:
  // Reports the end of the stream at once, as there is no client to read from.
  Result<std::size_t> read(std::span<char>) override { return std::size_t{0}; }
  Status write_all(std::string_view) override { return {}; }
};

// One list run of the store at root: the result's catalog.
Result<json::Value> list_store(BrokerState& state, const BrokerRequest& request, const std::filesystem::path& root,
                               ByteStream* sink, std::optional<uid_t> requester, const char* no_result) {
  const ManagerRun run{request.request_id, list_action(), "list", root.string(), sink, requester};
  QOR_TRY(std::vector<BrokerMessage> messages, run_manager_operation(state.host, run));
  // The run can come back with messages and still have failed, so its end is checked before a
  // result is looked for.
  QOR_CHECK(check_terminal_result(messages));
  std::vector<json::Value> payloads;
  payloads.reserve(messages.size());
  for (BrokerMessage& message : messages) payloads.push_back(std::move(message.payload));
  const json::Value* catalog = find_result_payload(payloads);
  if (!catalog) return fail(broker_failure(no_result));
  // The pointer refers into the local payloads, so the catalog is returned as a value.
  return *catalog;
}

// Produces the one-message catalog for both the streaming and the silent caller; sink and
// requester are merely passed on to the list runs.
Result<CatalogMessages> collect(BrokerState& state, const BrokerRequest& request, ByteStream* sink,
                                std::optional<uid_t> requester) {
  json::Value system;
  // A catalog already known from the image spares the run on the system store; the writable store
  // is listed in either case.
  if (state.image_catalog) {
    system = *state.image_catalog;
  } else {
    QOR_TRY(system, list_store(state, request, state.system_store_root, sink, requester,
                               "system runtime catalog returned no result"));
  }
  QOR_TRY(json::Value writable, list_store(state, request, state.writable_store_root, sink, requester,
                                           "optional runtime catalog returned no result"));
  QOR_TRY(json::Value merged, merge_runtime_catalogs(system, writable, state.baseline_packages));
  return CatalogMessages{manager_result_message(std::move(merged))};
}

// A cache hit: the cached messages as they are, the lock held while they are written.
Status answer_from_cache(const BrokerState& state, const BrokerRequest& request, std::string_view type,
                         const CatalogMessages& cached, ByteStream& client) {
  if (type == "installBundledBaseline") {
    return install_bundled_baseline_fast_path(state.baseline_packages, request.request_id, cached, "verifiedCheckpoint",
                                              client);
  }
  for (const json::Value& message : cached) {
    // Cached messages carry no request id of their own, so each is wrapped with the id of the
    // request being answered now.
    QOR_TRY(BrokerMessage wrapped, wrap_message(request.request_id, message));
    QOR_CHECK(send_broker_message(client, wrapped));
  }
  return {};
}

}  // namespace

Result<CatalogMessages> collect_runtime_catalog(BrokerState& state, const BrokerRequest& request,
                                                std::optional<uid_t> requester) {
  // The null sink keeps the list runs' messages from a client; the caller gets only the merged
  // catalog.
  return collect(state, request, nullptr, requester);
}

Result<CatalogMessages> answer_list_request(BrokerState& state, const BrokerRequest& request, ByteStream& client,
                                            std::optional<uid_t> requester) {
  // The client serves as the sink of the list runs. The merged catalog is returned rather than
  // sent here; serve_catalog_request sends it.
  return collect(state, request, &client, requester);
}

// Leaves the cache in a state that may be trusted for this request: untouched when it is
// memory-only, replaced when the checkpoint still matches, and emptied otherwise.
Status load_catalog(BrokerState& state) {
  {
    // The block releases the flag's lock before the revalidation and before the cache lock is
    // taken, so the two locks are not held together.
    auto flag = state.catalog_checkpointed.lock_or(kCheckpointLockPoisoned);
    if (!flag) return fail(broker_failure(flag.error().message));
    // Without a checkpoint behind it there is nothing to revalidate, and a memory-only catalog, or
    // an empty cache, stays as it is.
    if (!**flag) return {};
  }
  if (state.checkpoint) {
    auto revalidated = state.checkpoint->revalidate_checkpoint();
    // Returns with the cache and the flag unchanged, so the next request tries the revalidation
    // again.
    if (!revalidated) return fail(broker_checkpoint(revalidated.error().message));
    if (*revalidated) {
      auto cache = state.cached_catalog.lock_or(kCatalogLockPoisoned);
      if (!cache) return fail(broker_failure(cache.error().message));
      **cache = std::move(**revalidated);
      return {};
    }
  }
  {
    // The cache is emptied before the flag is cleared. In the other order, a failure in between
    // would leave an outdated catalog that later calls accept without revalidating it.
    auto cache = state.cached_catalog.lock_or(kCatalogLockPoisoned);
    if (!cache) return fail(broker_failure(cache.error().message));
    (*cache)->reset();
  }
  auto flag = state.catalog_checkpointed.lock_or(kCheckpointLockPoisoned);
  if (!flag) return fail(broker_failure(flag.error().message));
  **flag = false;
  return {};
}

// Gives the change position from before the catalog is built. Nothing returned means only that no
// checkpoint can be saved; the request itself goes on.
std::optional<JournalPosition> bracket_catalog_verification(BrokerState& state) {
  if (!state.checkpoint) return std::nullopt;
  auto position = state.checkpoint->query_change_journal();
  // The start's own writes to the writable store are a second or two old at most: a position that
  // does not lie past them would take them for changes made while the catalog is built. It is
  // taken again until it does, for a few seconds at most.
  if (state.start_writes_second) {
    const auto give_up = std::chrono::steady_clock::now() + kStartWritesSettleLimit;
    // With a start_writes_second of 100, positions 99 and 100 are taken again and 101 ends the
    // wait. A failed query ends it too, and once the time is up the last position is used as it
    // stands.
    while (position && position->next_usn <= *state.start_writes_second &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kBrokerPollInterval);
      position = state.checkpoint->query_change_journal();
    }
    // Cleared whatever the outcome, so only the first call pays for this wait.
    state.start_writes_second.reset();
  }
  if (!position) {
    state.report("Runtime Broker could not bracket catalog verification: " + position.error().message);
    return std::nullopt;
  }
  return *position;
}

// Saves the catalog if it can and records the outcome in the flag. A failure is reported but not
// returned, because the catalog has been served and cached by then.
void persist_verified_catalog(BrokerState& state, const std::optional<JournalPosition>& bracket,
                              const CatalogMessages& catalog) {
  // Stays false without a checkpoint, without a bracket or after a failed build; load_catalog then
  // keeps using the memory copy without revalidation.
  bool checkpointed = false;
  if (state.checkpoint && bracket) {
    auto built = state.checkpoint->build_catalog_checkpoint(*bracket, catalog);
    if (built) {
      checkpointed = true;
    } else {
      state.report("Runtime Broker catalog remains memory-only: " + built.error().message);
    }
  }
  *state.catalog_checkpointed.lock_even_if_broken() = checkpointed;
}

Status serve_catalog_request(BrokerState& state, const BrokerRequest& request, std::string_view type,
                             ByteStream& client, std::optional<uid_t> requester) {
  // Has to come before the cache is looked at, since it may replace or empty it.
  QOR_CHECK(load_catalog(state));
  {
    auto cache = state.cached_catalog.lock_or(kCatalogLockPoisoned);
    if (!cache) return fail(broker_failure(cache.error().message));
    if (**cache) return answer_from_cache(state, request, type, ***cache, client);
  }
  // Taken before the stores are listed, so that a change made during the listing falls after the
  // position and can be noticed when the checkpoint is built.
  const std::optional<JournalPosition> bracket = bracket_catalog_verification(state);
  CatalogMessages catalog;
  if (type == "list") {
    QOR_TRY(catalog, answer_list_request(state, request, client, requester));
    // A failed reply returns here, before the cache is filled, so the next request builds the
    // catalog anew.
    QOR_CHECK(send_list_reply(request.request_id, catalog, client));
  } else {
    QOR_TRY(catalog, collect_runtime_catalog(state, request, requester));
    // Tells the client which source the system part of the catalog came from.
    const char* fast_path = state.image_catalog ? "verifiedImageCatalog" : "verifiedRuntimeVolume";
    QOR_CHECK(install_bundled_baseline_fast_path(state.baseline_packages, request.request_id, catalog, fast_path,
                                                 client));
  }
  {
    auto cache = state.cached_catalog.lock_or(kCatalogLockPoisoned);
    // The catalog is copied into the cache because persist_verified_catalog still needs it after
    // the lock is released.
    if (!cache) return fail(broker_failure(cache.error().message));
    **cache = catalog;
  }
  persist_verified_catalog(state, bracket, catalog);
  return {};
}

// Uses the same dispatch path as a client's list, then judges success by the cache rather than by
// the replies, which are discarded.
Status warm_up_catalog(BrokerState& state) {
  auto request = BrokerRequest::create("service-startup", list_action());
  if (!request) return fail(broker_protocol(protocol_refusal(request.error().message)));
  {
    // dispatch_locked runs with the operation lock held; the block releases it before the cache is
    // inspected.
    auto operation = state.operation.lock_or(kOperationLockPoisoned);
    if (!operation) return fail(broker_failure(operation.error().message));
    DiscardStream nobody;
    QOR_CHECK(dispatch_locked(state, *request, nobody, nullptr));
  }
  auto cache = state.cached_catalog.lock_or(kCatalogLockPoisoned);
  if (!cache) return fail(broker_failure(cache.error().message));
  // Dispatch may return without an error and still leave no catalog behind; that counts as a
  // failed start-up.
  if (!**cache) return fail(manager_fault("runtime manager could not build the startup catalog"));
  return {};
}

}  // namespace qor::broker
