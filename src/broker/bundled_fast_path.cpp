/*
 * Answers a baseline install from a catalog that was verified beforehand. The newest result
 * payload is picked out of the catalog messages, compared with the pinned packages, wrapped as an
 * install result and sent to the client as one message. The checks come before the send, so a
 * refusal reaches the caller as a failed Status and the client gets no message from here.
 */
#include "broker/bundled_fast_path.hpp"

#include "broker/protocol/broker_message.hpp"

namespace qor::broker {

const json::Value* find_result_payload(const std::vector<json::Value>& catalog_messages) {
  // Searched from the back, so the newest result wins. A result message without a "result" member
  // is passed over and the search goes on to older ones. The pointer returned leads into
  // catalog_messages, which must outlive its use.
  for (auto it = catalog_messages.rbegin(); it != catalog_messages.rend(); ++it) {
    const json::Value* type = it->find("type");
    const json::Value* result = it->find("result");
    if (type && type->if_string() && *type->if_string() == "result" && result) return result;
  }
  return nullptr;
}

json::Value bundled_baseline_result(const std::vector<BundledRuntimePackage>& packages, const json::Value& catalog,
                                    std::string_view fast_path) {
  const json::Value* generation = catalog.find("registryGeneration");
  json::Object result;
  result.push_back("activationDisposition", "unchanged");
  result.push_back("catalogIssues", json::Array{});
  result.push_back("fastPath", fast_path);
  result.push_back("generation", generation ? *generation : json::Value());
  result.push_back("installations", json::Array{});
  result.push_back("inventory", catalog);
  // Counts the pinned packages, not the catalog's entries: 3 packages checked against a catalog of
  // 5 runtimes give 3.
  result.push_back("selectionCount", packages.size());
  return manager_result_message(std::move(result));
}

Status install_bundled_baseline_fast_path(const std::vector<BundledRuntimePackage>& packages,
                                          std::string_view request_id,
                                          const std::vector<json::Value>& catalog_messages,
                                          std::string_view fast_path, ByteStream& client) {
  const json::Value* catalog = find_result_payload(catalog_messages);
  if (!catalog) return fail(broker_failure("verified runtime volume returned no inventory"));
  if (!catalog_holds_bundled_set(packages, *catalog)) {
    return fail(broker_failure("verified runtime volume does not match the pinned baseline"));
  }
  auto message = BrokerMessage::create(request_id, bundled_baseline_result(packages, *catalog, fast_path));
  if (!message) return fail(broker_protocol(protocol_refusal(message.error().message)));
  return send_broker_message(client, *message);
}

}  // namespace qor::broker
