#pragma once
// The page's install of a reviewed model package: the review is taken, the install slot (with the
// coordinator's admission) opened, the engine's maintenance lease taken, the install worker run,
// and the lease and the slot given back in reverse order on every path.
#include <string>

#include "app/models/model_services.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::models {

struct InstallBundleRequest {
  std::string install_id;
  std::string review_token;
  bool license_acknowledged = false;
  bool delete_package_after_install = false;
};

// The install worker's result object (with maintenanceWarning when the lease could not be given
// back), or one sentence. The review is forgotten only after a successful install.
Result<json::Value> install_model_bundle(const ModelCommandServices& services, const InstallBundleRequest& request);

}  // namespace qor::app::models
