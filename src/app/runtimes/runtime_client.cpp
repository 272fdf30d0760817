/*
 * Builds the runtime client's parts in order of dependence. The operation slot and manager
 * location come first, because the broker client and launch catalog are given shared pointers to
 * them.
 */
#include "app/runtimes/runtime_client.hpp"

#include <unistd.h>

namespace qor::app::runtimes {

BrokerEndpoint broker_endpoint(const platform::Layout& layout) {
  BrokerEndpoint endpoint;
  endpoint.socket = layout.broker_socket;
  endpoint.policy.system_service = !layout.portable;
  endpoint.policy.client_uid = ::geteuid();
  return endpoint;
}

RuntimeClient make_runtime_client(const platform::Layout& layout, std::string manager_sha256) {
  RuntimeClient client;
  client.operations = std::make_shared<RuntimeOperations>();
  client.manager = std::make_shared<RuntimeManagerLocation>(std::move(manager_sha256));
  // This is the same slot as client.operations, so both sides see one registered operation.
  client.broker = std::make_shared<RuntimeBrokerClient>(broker_endpoint(layout), client.operations,
                                                        std::make_shared<RuntimeRequestCounter>());
  client.catalog = std::make_shared<BrokerLaunchCatalog>(client.manager, client.broker, runtime_roots(layout));
  return client;
}

}  // namespace qor::app::runtimes
