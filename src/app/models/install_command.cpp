/*
 * Carries one install from a review token to a JSON answer. The reviewed package is checked first,
 * then the slot and the lease are taken, and the worker runs under both. An early return gives
 * back what is held by then through the destructors.
 */
#include "app/models/install_command.hpp"

#include <utility>

#include "app/engine/maintenance_warning.hpp"
#include "app/models/install_worker.hpp"
#include "core/exception_text.hpp"

namespace qor::app::models {

Result<json::Value> install_model_bundle(const ModelCommandServices& services, const InstallBundleRequest& request) {
  QOR_TRY(ModelPackageReviewRecord review, services.reviews->take_model_package_review(request.review_token));
  if (review.package.package_kind() == "video") {
    return fail("Video model packages cannot be installed in this hardware release.");
  }
  // A copy, because the package itself is moved into the job below.
  const std::string package_id = review.package.manifest.package_id;
  if (!is_valid_model_id(package_id)) return fail(std::string(kInvalidModelId));

  // Declared in this order so that the engine's lease goes back before the slot and its admission.
  QOR_TRY(ModelInstallHold install, services.slot->begin_model_install(request.install_id));
  QOR_TRY(EngineMaintenanceLease lease, acquire_maintenance_lease(services.maintenance, package_id));

  ModelInstallJob job{review.package_path,
                      std::move(review.package),
                      package_id,
                      review.identity,
                      install.handle(),
                      request.license_acknowledged,
                      request.delete_package_after_install};
  // The lambda keeps a reference to services, so it must not be used after this call returns.
  ModelInstallServices worker{services.layout, [&services](const std::filesystem::path& folder) {
                                return check_package_hardlinks(folder, services.publisher);
                              }};
  // An exception becomes a failed result here, so the release below still runs and its status can
  // join the answer.
  Result<json::Value> outcome = run_catching("The model package installer stopped unexpectedly: ",
                                             [&] { return install_model_package(job, worker); });

  Status released = lease.release();
  // The review stays for a retry unless the model is now installed.
  if (outcome) services.reviews->forget_model_package_review(request.review_token);
  // The outcome is moved away here, so any test of it has to come before.
  return engine::merge_maintenance_warning(std::move(outcome), released, "The model installed successfully");
}

}  // namespace qor::app::models
