#pragma once
// What the model maintenance tests share: a data root, a Trash and the stand-in package publisher
// under one temporary folder, a coordinator, install slot and review store of their own, and an
// engine double that records every request and answers the lease routes as scripted.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/routes.hpp"
#include "app/models/install_command.hpp"
#include "app/models/model_services.hpp"
#include "app/models/reviewed_file.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "formats/model_kind_fixtures.hpp"
#include "install_fixture.hpp"
#include "platform/layout.hpp"
#include "publisher_fixture.hpp"

namespace qor::app::models {

namespace fs = std::filesystem;

// The engine's side of the lease: what it was asked ("<route> <body>"), and what it answers.
struct EngineDouble {
  std::vector<std::string> calls;
  Result<json::Value> begin = json::parse(R"({"lease":"lease-1","modelId":"ignored","ok":true})").value();
  Result<json::Value> end = json::parse(R"({"ok":true,"released":true})").value();

  Result<json::Value> answer(const engine::EngineRequest& request) {
    std::string call(engine::engine_route_path(request.endpoint));
    call += request.method == engine::HttpMethod::post ? " POST " : " GET ";
    call += request.body ? json::to_compact(*request.body, json::KeyOrder::sorted) : "-";
    if (request.confirm_header) call += " " + *request.confirm_header;
    calls.push_back(std::move(call));
    return request.endpoint == engine::EngineEndpoint::model_maintenance_begin ? begin : end;
  }
};

inline std::string begin_call(const std::string& model_id) {
  return R"(/api/model-maintenance/begin POST {"modelId":")" + model_id + "\"}";
}
inline const std::string kEndCall = R"(/api/model-maintenance/end POST {"lease":"lease-1"})";

class ModelMaintenanceFixture : public testing::Test {
 protected:
  ModelMaintenanceFixture() {
    services_.layout =
        platform::layout_from_env({{"QORVANE_ROOT", (tmp_ / "root").string()}, {"HOME", (tmp_ / "home").string()}}, "")
            .value();
    // The Trash stays inside the temporary folder, on its file system.
    services_.layout.home_trash = tmp_ / "home/Trash";
    services_.publisher = test::publisher_check_settings(tmp_);
    services_.maintenance = MaintenanceLink{&coordinator_, [engine = engine_](const engine::EngineRequest& request) {
                                              return engine->answer(request);
                                            }};
    services_.reviews = &reviews_;
    services_.slot = &slot_;
  }

  // Writes the package and stores its review as the picker would; the review token.
  std::string review(const test::ModelPackageFixture& package) {
    const fs::path path = tmp_.write("packages/" + package.manifest.package_id + ".qormodel",
                                     test::forge_zip(package.entries()));
    auto identity = open_reviewed_package_file(path);
    auto inspected = inspect_untrusted(path);
    EXPECT_TRUE(inspected) << inspected.error().message;
    std::string token = random_hex_token().value();
    (void)reviews_.admit(token, {path, identity.value(), std::move(inspected).value(), reviews_.now()},
                         [](const ModelPackageReviewRecord&) { return json::Value(); });
    return token;
  }

  Result<json::Value> install_token(const std::string& token, bool license = true) {
    return install_model_bundle(services_, {"install-1", token, license, false});
  }

  // Reviews and installs the package, failing the test when the install fails.
  void install(const test::ModelPackageFixture& package) {
    auto installed = install_token(review(package));
    ASSERT_TRUE(installed) << installed.error().message;
    engine_->calls.clear();
  }

  fs::path folder(const std::string& id) const { return services_.layout.managed_models_dir / id; }
  fs::path archive(const std::string& id) const { return services_.layout.qnn_compiled_dir / id; }
  fs::path publisher_script() const {
    return services_.publisher.runtime_folder().value() / "scripts/install-model-package.py";
  }
  // The publisher answers with this script from now on.
  void set_publisher_script(const std::string& text) {
    fs::remove(publisher_script());
    tmp_.write(fs::relative(publisher_script(), tmp_.path()).string(), text);
  }

  // Whether a new maintenance operation would be admitted now (and nothing is left held).
  bool coordinator_free() {
    return coordinator_.acquire_model_maintenance().has_value();
  }

  test::TempDir tmp_;
  shell::OperationCoordinator coordinator_;
  ModelInstallSlot slot_{coordinator_};
  ModelPackageReviewStore reviews_;
  std::shared_ptr<EngineDouble> engine_ = std::make_shared<EngineDouble>();
  ModelCommandServices services_;
};

}  // namespace qor::app::models
