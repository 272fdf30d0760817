#include "app/models/model_commands.hpp"

#include "app/models/install_status.hpp"
#include "app/models/model_review.hpp"

namespace qor::app::models {

Status install_model_commands(shell::Router& router, std::shared_ptr<platform::Dialogs> dialogs) {
  QOR_CHECK(router.install("pick_model_bundle", [dialogs](shell::CallArgs&) -> Result<json::Value> {
    return pick_model_bundle(*dialogs, model_package_review_store());
  }));
  QOR_CHECK(router.install("get_model_install_status", [](shell::CallArgs& args) {
    return model_install_slot().get_model_install_status(args.string("installId"));
  }));
  return router.install("cancel_model_install", [](shell::CallArgs& args) {
    return model_install_slot().cancel_model_install(args.string("installId"));
  });
}

}  // namespace qor::app::models
