#pragma once
// The runtime client as the program holds it: one operation slot, the manager location, the broker
// client and the launch catalog built on them.
#include <memory>
#include <string>

#include "app/runtimes/broker_client.hpp"
#include "app/runtimes/launch_catalog.hpp"
#include "app/runtimes/manager_location.hpp"
#include "app/runtimes/operation_tracker.hpp"
#include "platform/layout.hpp"

namespace qor::app::runtimes {

struct RuntimeClient {
  std::shared_ptr<RuntimeOperations> operations;
  std::shared_ptr<RuntimeManagerLocation> manager;
  std::shared_ptr<RuntimeBrokerClient> broker;
  std::shared_ptr<BrokerLaunchCatalog> catalog;
};

// The layout's broker socket, served by the systemd service in a system install and by root or
// this user in a portable root.
BrokerEndpoint broker_endpoint(const platform::Layout& layout);

// The client for layout; manager_sha256 is the build digest of the shipped runtime manager.
RuntimeClient make_runtime_client(const platform::Layout& layout, std::string manager_sha256);

}  // namespace qor::app::runtimes
