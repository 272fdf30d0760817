/*
 * Takes one client request from its type check to its last reply. handle_request takes the
 * operation lock and hands over to dispatch_locked, which sends catalog requests to
 * serve_catalog_request and gives the others one manager run. For a mutating action the cached
 * catalog, the checkpointed flag and the stored checkpoint are dropped before the run, and the
 * catalog is listed again after a result, before the client gets its terminal message.
 * cancel_manager_operation and kill_active_manager skip the operation lock, which the run they
 * stop is holding, and find that run through the active manager record.
 */
#include "broker/dispatch.hpp"

#include <array>
#include <algorithm>
#include <filesystem>

#include "broker/active_manager.hpp"
#include "broker/manager_messages.hpp"
#include "broker/manager_run.hpp"
#include "broker/runtime_catalog.hpp"
#include "core/text.hpp"
#include "platform/files/access_as.hpp"

namespace qor::broker {
namespace {

constexpr std::string_view kRefreshSuffix = "-refresh";
constexpr std::size_t kMaxRequestIdBytes = 64;

// dispatch_locked branches off for installBundledBaseline before it asks is_mutating_action, so
// that entry matters only to other callers.
constexpr std::array<std::string_view, 7> kMutatingTypes = {
    "repair", "install", "activate", "rollback", "uninstall", "garbageCollect", "installBundledBaseline"};

// A null peer means the broker's own request; it yields no uid, which is kept apart from uid 0.
std::optional<uid_t> user_of(const platform::PeerCredentials* peer) {
  if (!peer) return std::nullopt;
  return peer->uid;
}

// A privileged broker must not read a package for a client that could not read it itself. Paths
// the manager refuses anyway (not a string, not absolute, holding a NUL) are left to it.
Status check_package_access(const json::Value& action, std::string_view type,
                            const platform::PeerCredentials* peer) {
  // With no peer there is no client whose rights could be tested, so the broker's own requests
  // pass.
  if (!peer || (type != "inspectPackage" && type != "install")) return {};
  const json::Value* value = action.find("packagePath");
  const std::string* path = value ? value->if_string() : nullptr;
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return {};
  if (!platform::check_readable_as(*path, *peer)) {
    // The path may hold bytes that are not UTF-8, hence the lossy conversion for the error text.
    return fail(broker_failure("runtime-broker clients may only name packages they can read: " +
                               lossy_utf8(*path)));
  }
  return {};
}

// Before a change: the cached catalog and the stored checkpoint no longer describe the store.
Status make_catalog_stale(BrokerState& state) {
  {
    // Each lock lives only in its own block, so the two are never held together and neither is
    // held while the checkpoint is invalidated.
    auto cache = state.cached_catalog.lock_or(kCatalogLockPoisoned);
    if (!cache) return fail(broker_failure(cache.error().message));
    (*cache)->reset();
  }
  {
    auto flag = state.catalog_checkpointed.lock_or(kCheckpointLockPoisoned);
    if (!flag) return fail(broker_failure(flag.error().message));
    **flag = false;
  }
  // A failure here ends the request before the manager starts, so no change is made while an old
  // checkpoint may still stand.
  if (state.checkpoint) {
    auto invalidated = state.checkpoint->invalidate();
    if (!invalidated) return fail(broker_checkpoint(invalidated.error().message));
  }
  return {};
}

// After a change the manager reported done: the catalog is listed again, silently.
Status refresh_catalog(BrokerState& state, const BrokerRequest& request, std::optional<uid_t> requester) {
  // The position must be taken before the listing starts: persist_verified_catalog receives it
  // together with the catalog that was read after it.
  const std::optional<JournalPosition> bracket = bracket_catalog_verification(state);
  json::Object list;
  list.push_back("type", "list");
  auto refresh = BrokerRequest::create(refresh_request_id(request.request_id), std::move(list));
  if (!refresh) return fail(broker_protocol(protocol_refusal(refresh.error().message)));
  QOR_TRY(CatalogMessages catalog, collect_runtime_catalog(state, *refresh, requester));
  {
    // A failed listing has already returned, which leaves the cache as make_catalog_stale emptied
    // it instead of filling it with a partial catalog.
    auto cache = state.cached_catalog.lock_or(kCatalogLockPoisoned);
    if (!cache) return fail(broker_failure(cache.error().message));
    **cache = catalog;
  }
  persist_verified_catalog(state, bracket, catalog);
  return {};
}

}  // namespace

bool is_mutating_action(std::string_view type) {
  return std::find(kMutatingTypes.begin(), kMutatingTypes.end(), type) != kMutatingTypes.end();
}

Result<std::string> broker_action_type(const BrokerRequest& request) {
  const json::Value* type = request.action.find("type");
  if (!type || !type->if_string()) return fail(broker_failure("broker action type is unavailable"));
  return *type->if_string();
}

std::string refresh_request_id(std::string_view request_id) {
  // The suffix takes 8 of the 64 bytes, leaving 56: an id of 60 bytes is cut to 56 and gives 64,
  // while one of 10 bytes stays whole and gives 18.
  const std::size_t room = kMaxRequestIdBytes - kRefreshSuffix.size();
  return std::string(request_id.substr(0, room)) + std::string(kRefreshSuffix);
}

Result<BrokerMessage> wrap_message(std::string_view request_id, json::Value payload) {
  auto message = BrokerMessage::create(request_id, std::move(payload));
  if (!message) return fail(broker_protocol(protocol_refusal(message.error().message)));
  return std::move(*message);
}

Status send_terminal_messages(const std::vector<BrokerMessage>& messages, ByteStream& client) {
  for (const BrokerMessage& message : messages) QOR_CHECK(send_broker_message(client, message));
  return {};
}

Status send_list_reply(std::string_view request_id, const CatalogMessages& catalog, ByteStream& client) {
  for (const json::Value& message : catalog) {
    const json::Value* type = message.find("type");
    const std::string* text = type ? type->if_string() : nullptr;
    // Progress, and messages without a string type, are passed over without an error.
    if (!text || (*text != "result" && *text != "error")) continue;
    QOR_TRY(BrokerMessage wrapped, wrap_message(request_id, message));
    QOR_CHECK(send_broker_message(client, wrapped));
  }
  return {};
}

Status dispatch_locked(BrokerState& state, const BrokerRequest& request, ByteStream& client,
                       const platform::PeerCredentials* peer) {
  QOR_TRY(const std::string type, broker_action_type(request));
  // A cancellation served here would wait for the operation lock until the run it wants to stop
  // had ended.
  if (request.cancellation_target()) {
    return fail(broker_failure("cancellation must use the broker control path"));
  }
  const std::optional<uid_t> requester = user_of(peer);
  if (type == "list" || type == "installBundledBaseline") {
    return serve_catalog_request(state, request, type, client, requester);
  }
  // This comes before make_catalog_stale, so a refused package leaves the cache and the checkpoint
  // untouched.
  QOR_CHECK(check_package_access(request.action, type, peer));
  const bool mutating = is_mutating_action(type);
  if (mutating) QOR_CHECK(make_catalog_stale(state));
  const ManagerRun run{request.request_id, request.action, type, state.writable_store_root.string(), &client, requester};
  QOR_TRY(std::vector<BrokerMessage> messages, run_manager_operation(state.host, run));
  // After an error message the catalog simply stays stale. If the refresh itself fails, its error
  // is returned and the terminal messages are not sent, although the manager has reported the
  // change done.
  if (mutating && terminal_message_type(messages) == "result") QOR_CHECK(refresh_catalog(state, request, requester));
  return send_terminal_messages(messages, client);
}

Status handle_request(BrokerState& state, const BrokerRequest& request, ByteStream& client,
                      const platform::PeerCredentials& peer) {
  // The guard lives until the reply is fully sent, so requests are served one at a time, streaming
  // included.
  auto operation = state.operation.lock_or(kOperationLockPoisoned);
  if (!operation) return fail(broker_failure(operation.error().message));
  return dispatch_locked(state, request, client, &peer);
}

Result<bool> cancel_manager_operation(BrokerState& state, std::string_view target, uid_t requester) {
  // The record is a copy that shares the process object, so the process stays valid here even if
  // the run ends and clears its registration meanwhile. A run without a requester equals no uid
  // and cannot be cancelled this way.
  QOR_TRY(std::optional<ActiveManager> record, active_manager_record(state.host.active_manager));
  // Only the user who asked for a run may stop it.
  if (!record || record->request_id != target || record->requester != requester) return false;
  QOR_CHECK(terminate_manager(*record->process));
  return true;
}

void kill_active_manager(BrokerState& state) {
  // An unreadable record and an empty one are treated alike: there is nothing to stop.
  auto record = active_manager_record(state.host.active_manager);
  if (record && *record) (void)terminate_manager(*(*record)->process);
}

}  // namespace qor::broker
