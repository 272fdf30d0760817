/*
 * Takes the two holds that model maintenance needs, runs the work between them and gives them
 * back. run_model_maintenance starts with begin_model_maintenance, which gets the coordinator's
 * admission and then the engine's lease, whose text the end request must send back.
 * ModelMaintenanceHold::end returns both in reverse order, and the destructors cover the paths
 * that do not reach it.
 */
#include "app/models/maintenance_lease.hpp"

#include <utility>

#include "app/engine/maintenance_warning.hpp"
#include "core/exception_text.hpp"
#include "core/text.hpp"

namespace qor::app::models {
namespace {

constexpr std::size_t kMaxModelIdBytes = 100;

json::Value one_member(std::string_view key, std::string value) {
  json::Object object;
  object.push_back(std::string(key), std::move(value));
  return json::Value(std::move(object));
}

}  // namespace

bool is_valid_model_id(std::string_view model_id) { return is_ascii_word_id(model_id, kMaxModelIdBytes); }

// std::exchange empties the source's optional, where a plain move would leave it engaged with a
// moved-from string. The source's destructor then finds no lease and sends no end request of its
// own.
EngineMaintenanceLease::EngineMaintenanceLease(EngineMaintenanceLease&& other) noexcept
    : engine_(std::move(other.engine_)), lease_(std::exchange(other.lease_, std::nullopt)) {}

Status EngineMaintenanceLease::release() {
  if (!lease_) return {};
  // Cleared before the request goes out, so a lease gets one end request even if that request
  // fails: the destructor finds nothing left to send.
  const std::string lease = *std::exchange(lease_, std::nullopt);
  QOR_TRY(json::Value reply, engine_({engine::EngineEndpoint::model_maintenance_end, engine::HttpMethod::post,
                                      one_member("lease", lease), std::nullopt}));
  (void)reply;
  return {};
}

Result<EngineMaintenanceLease> acquire_maintenance_lease(const MaintenanceLink& link, std::string_view model_id) {
  if (!is_valid_model_id(model_id)) return fail(std::string(kInvalidModelId));
  QOR_TRY(json::Value reply, link.engine({engine::EngineEndpoint::model_maintenance_begin, engine::HttpMethod::post,
                                          one_member("modelId", std::string(model_id)), std::nullopt}));
  const json::Value* lease = reply.find("lease");
  const std::string* text = lease ? lease->if_string() : nullptr;
  // A reply without "lease", with a value that is not a string or with an empty string all count
  // as no lease.
  if (!text || text->empty()) return fail(std::string(kNoMaintenanceLease));
  return EngineMaintenanceLease(link.engine, *text);
}

Status ModelMaintenanceHold::end() {
  // The outcome is kept rather than returned at once, so the admission is given back even when the
  // engine's release fails.
  Status released = lease_.release();
  admission_.release();
  return released;
}

Result<ModelMaintenanceHold> begin_model_maintenance(const MaintenanceLink& link, std::string_view model_id) {
  // The coordinator pointer is null by default and must have been set by now.
  QOR_TRY(shell::ModelMaintenanceGrant admission, link.coordinator->acquire_model_maintenance());
  QOR_TRY(EngineMaintenanceLease lease, acquire_maintenance_lease(link, model_id));
  return ModelMaintenanceHold(std::move(admission), std::move(lease));
}

Result<json::Value> run_model_maintenance(const MaintenanceLink& link, std::string_view model_id,
                                          const MaintenanceWork& work, std::string_view completion,
                                          std::string_view task_failure) {
  QOR_TRY(ModelMaintenanceHold held, begin_model_maintenance(link, model_id));
  const std::string own_id(model_id);
  // A throw from the work becomes a failed result here, so the release below still runs and its
  // outcome can still be merged into the answer.
  Result<json::Value> result = run_catching(task_failure, [&] { return work(own_id); });
  Status released = held.end();
  return engine::merge_maintenance_warning(std::move(result), released, completion);
}

}  // namespace qor::app::models
