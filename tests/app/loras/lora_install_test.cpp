// Installing a reviewed LoRA package: the worker's three kinds of install and its refusals, and the
// command's checks in order, its engine conversation (model list, lease, end of lease), the
// coordinator given back on every path and the review kept until a success.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/engine/routes.hpp"
#include "app/loras/lora_install.hpp"
#include "app/shell/operation_coordinator.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "formats/keys/signing_key.hpp"
#include "formats/lora/lora_installed.hpp"
#include "formats/lora/lora_writer.hpp"
#include "lora/sample.hpp"
#include "lora_store_fixture.hpp"
#include "support/error_text.hpp"
#include "support/lora_family_fixture.hpp"
#include "support/zip_forge.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace loras = app::loras;

// 2^40 is 1099511627776 bytes, far above the small package's installed size plus the 268435456
// bytes of safety space in the refusal text. The figure is injected, so results don't depend on
// the disk of the machine running the tests.
constexpr std::uint64_t kPlentyOfSpace = 1ull << 40;

// Compares values as compact JSON, so a string keeps its quotes while a boolean does not:
// "ink-wash" must be expected with quotes, true without. A missing key gives <absent>, which is
// not JSON and so cannot be mistaken for null or for a real string.
std::string json_at(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find(key);
  return found ? json::to_compact(*found) : "<absent>";
}

// A worker's job for a small package written as "Ink Wash.qorlora", trusting its publisher.
struct WorkerScene {
  // The order of these members matters: path is initialised by writing the package into the
  // store's directory, so store and package must be declared, and therefore built, before it.
  LoraStore store;
  LoraPackageFixture package;
  fs::path path = store.dir.write("packages/Ink Wash.qorlora", forge_zip(package.entries()));
  loras::LoraInstallJob job;

  // Fills the job with what a review would have found. The file already exists here, because
  // member initialisers run before this body, so the identity on the last line can be taken from
  // the real file. Tests then change single fields to make the job disagree with the package.
  WorkerScene() {
    job.package_path = path;
    job.lora_id = package.manifest.lora_id;
    job.publisher_key_id = package.key_id();
    // The digest comes from inspecting the same package the worker will read. Replacing it with
    // another value makes the worker report that the package changed during installation.
    job.manifest_sha256 = formats::lora_sha256_hex(inspected_lora_package(package));
    // A compatible model is named so that the small package gets past the interface check. With
    // this list empty, the worker refuses it as declaring no app-supported interface.
    job.compatible_model_ids = {"qor-sketch"};
    job.package_file_name = "Ink Wash.qorlora";
    job.trusted = {package.key_id()};
    job.reviewed_identity = app::models::open_reviewed_package_file(path).value();
  }

  // The package file written again with its entries changed.
  void rewrite(const std::function<void(std::vector<ForgeEntry>&)>& change) {
    // Works on a copy of the entries and overwrites the same path, while the job keeps the digest
    // and identity recorded earlier. The worker therefore sees a file that no longer matches its
    // review.
    std::vector<ForgeEntry> entries = package.entries();
    change(entries);
    store.dir.write("packages/Ink Wash.qorlora", forge_zip(entries));
  }

  // Works on the scene's own store, so a second run finds what the first one left. The free-space
  // callback ignores its path and reports the given figure.
  Result<json::Value> run(std::uint64_t free = kPlentyOfSpace) {
    return loras::install_lora_package_worker(job, store.root, [free](const fs::path&) -> Result<std::uint64_t> {
      return free;
    });
  }
};

// The whole result is compared as one text, so an added, missing or moved key fails here too. The
// folder name ink-wash comes from the file name "Ink Wash.qorlora".
TEST(LoraInstallWorker, AFreshInstallPublishesUnderTheFileNameAndDescribesIt) {
  WorkerScene scene;
  auto result = scene.run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(json::to_compact(*result),
            R"({"compatibleModelIds":["qor-sketch"],"dormant":false,"files":3,"installationId":"ink-wash",)"
            R"("installedBytes":)" + std::to_string(scene.package.manifest.installed_bytes) +
                R"(,"loraId":"ink-wash","name":"Ink Wash","ok":true,"packageDeleteWarning":null,)"
                R"("packageDeleted":false,"packageFileName":"Ink Wash.qorlora","publisherKeyId":")" +
                scene.package.key_id() +
                R"(","recovered":false,"repaired":false,"validated":true,"version":"1.2.0+build_7"})");
  // An exact set of names also shows that no temporary folder remains beside the published one.
  EXPECT_EQ(scene.store.names(), (std::set<std::string>{"ink-wash"}));
  EXPECT_TRUE(formats::inspect_installed_lora(scene.store / "ink-wash"));

  // The same job run again finds a sound installation of the same manifest, so it is refused
  // rather than repaired or given a second folder.
  EXPECT_EQ(text_of(scene.run()), "Ink Wash.qorlora is already installed.");
}

// The damaged copy sits in ink-wash-old, a name that "Ink Wash.qorlora" would not give. The repair
// must therefore find it by its manifest and keep its folder, instead of publishing a fresh
// ink-wash next to it.
TEST(LoraInstallWorker, ADamagedInstallationOfTheSameManifestIsRepairedInPlace) {
  WorkerScene scene;
  scene.store.install("ink-wash-old", scene.package, std::string("Ink Wash 1.qorlora"));
  scene.store.damage("ink-wash-old");
  auto result = scene.run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(json_at(*result, "installationId"), R"("ink-wash-old")");
  EXPECT_EQ(json_at(*result, "repaired"), "true");
  EXPECT_EQ(json_at(*result, "recovered"), "false");
  EXPECT_EQ(scene.store.names(), (std::set<std::string>{"ink-wash-old"}));
  EXPECT_TRUE(formats::inspect_installed_lora(scene.store / "ink-wash-old"));
}

// Sets up a repair that stopped halfway: the damaged original lies in the backup folder and a
// different LoRA occupies ink-wash. The job names ink-wash as the recovery identity, which matches
// the identity derived from the package's file name.
TEST(LoraInstallWorker, ARecoveryInstallCompletesTheInterruptedRepair) {
  WorkerScene scene;
  scene.store.install(".repair-backup-ink-wash", scene.package, std::string("Ink Wash.qorlora"));
  scene.store.damage(".repair-backup-ink-wash");
  scene.store.install("ink-wash", lora_variant("ink-wash", "Other", 'o'), std::string("Ink Wash.qorlora"));
  scene.job.recovery_installation_id = "ink-wash";
  auto result = scene.run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(json_at(*result, "repaired"), "true");
  EXPECT_EQ(json_at(*result, "recovered"), "true");
  // The backup must be gone as well, or the interrupted repair would still show in the store.
  EXPECT_EQ(scene.store.names(), (std::set<std::string>{"ink-wash"}));
  // The folder name alone would not tell the two LoRAs apart. Comparing manifests proves that the
  // package replaced "Other".
  EXPECT_EQ(formats::inspect_installed_lora(scene.store / "ink-wash")->manifest, scene.package.manifest);
}

TEST(LoraInstallWorker, ARequestToDeleteThePackageLeavesItInPlaceWithTheReason) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "package touched after review" : "package as reviewed");
    // A new scene for each pass, since a second run in the same store would stop at the "already
    // installed" refusal and never reach the deletion step.
    WorkerScene scene;
    scene.job.delete_package_after_install = true;
    // Shifts the recorded write time back ten seconds instead of touching the file. The identity
    // then differs from the one on disk, which is enough to select the "changed after review"
    // reason.
    if (changed) scene.job.reviewed_identity.last_write_sec -= 10;
    auto result = scene.run();
    ASSERT_TRUE(result) << result.error().message;
    // Not deleting the package does not fail the install: the result stays a success and the
    // reason travels in packageDeleteWarning.
    EXPECT_EQ(json_at(*result, "packageDeleted"), "false");
    EXPECT_EQ(json_at(*result, "packageDeleteWarning"),
              changed ? R"("The original package changed after review and was left in place.")"
                      : R"("The original package was installed but left in place because Recycle Bin cleanup could )"
                        R"(not be bound to the reviewed file identity.")");
    EXPECT_TRUE(fs::is_regular_file(scene.path));
  }
}

TEST(LoraInstallWorker, RefusalsLeaveNoStagingBehind) {
  struct Case {
    std::string name;
    std::function<void(WorkerScene&)> arrange;
    std::string expected;
    std::uint64_t free = kPlentyOfSpace;
  };
  // Each case spoils one thing in an otherwise valid scene. The two payload cases differ in where
  // they stop: flipped data fails the extraction's own verification and names the file, while a
  // wrong stored CRC-32 of 7 fails as an invalid checksum. In the space case 4096 bytes are on
  // offer, less than the 268435456 bytes of safety space alone.
  const std::vector<Case> cases = {
      {"package replaced since the preflight",
       [](WorkerScene& s) { s.job.manifest_sha256 = std::string(64, 'a'); },
       "The LoRA package changed during installation."},
      {"no compatible model and no supported interface",
       [](WorkerScene& s) { s.job.compatible_model_ids.clear(); },
       "The LoRA no longer declares an app-supported model interface."},
      {"recovery identity the package's name does not derive",
       [](WorkerScene& s) { s.job.recovery_installation_id = "other-style"; },
       "Choose the original LoRA package whose filename created this recovery entry."},
      {"not enough room", [](WorkerScene&) {},
       "This LoRA needs {bytes} bytes plus 268435456 bytes of safety space, but only 4096 bytes are available.", 4096},
      {"publisher no longer trusted by the worker's inspection", [](WorkerScene& s) { s.job.trusted.clear(); },
       "The LoRA was not installed because validation failed: publisher {key} is not trusted"},
      // The worker's inspection leaves the payload to the extraction, which proves every byte.
      {"payload bytes changed since the review",
       [](WorkerScene& s) { s.rewrite([](std::vector<ForgeEntry>& e) { e.back().data[0] ^= 1; }); },
       "The LoRA was not installed because validation failed: extracted LoRA failed verification: "
       "payload/factors/0.b.fp16"},
      {"payload CRC-32 changed since the review",
       [](WorkerScene& s) { s.rewrite([](std::vector<ForgeEntry>& e) { e.back().crc = 7; }); },
       "The LoRA was not installed because validation failed: Invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerScene scene;
    c.arrange(scene);
    std::string expected = c.expected;
    // The key id and installed size belong to the scene just built, so the table holds
    // placeholders filled in here. The lengths 5 and 7 are those of "{key}" and "{bytes}" and must
    // change if the placeholders do.
    if (auto at = expected.find("{key}"); at != std::string::npos) expected.replace(at, 5, scene.package.key_id());
    if (auto at = expected.find("{bytes}"); at != std::string::npos) {
      expected.replace(at, 7, std::to_string(scene.package.manifest.installed_bytes));
    }
    EXPECT_EQ(text_of(scene.run(c.free)), expected);
    // The store listing must be empty, so a staging folder left by a refusal fails the case and is
    // printed by name.
    EXPECT_TRUE(scene.store.names().empty()) << testing::PrintToString(scene.store.names());
  }
}

// ---------------------------------------------------------------------------------------------
// The command.

// The engine's side: every request as "<route> <method> <body>", and its scripted answers.
struct EngineDouble {
  std::vector<std::string> calls;
  // The default list holds no models, so a LoRA installs as dormant unless a test puts a
  // compatible model here.
  Result<json::Value> models = json::parse(R"({"models":{}})").value();
  Result<json::Value> begin = json::parse(R"({"lease":"lease-1"})").value();
  Result<json::Value> end = json::parse(R"({"released":true})").value();

  // Records the request before choosing an answer, so a call scripted to fail still appears in
  // calls. An endpoint that is neither the model list nor the begin route receives the end answer.
  Result<json::Value> answer(const app::engine::EngineRequest& request) {
    std::string call(app::engine::engine_route_path(request.endpoint));
    call += request.method == app::engine::HttpMethod::post ? " POST " : " GET ";
    // Sorted keys keep the recorded text independent of the order in which the command built the
    // body. A request without a body is recorded as "-".
    call += request.body ? json::to_compact(*request.body, json::KeyOrder::sorted) : "-";
    calls.push_back(std::move(call));
    if (request.endpoint == app::engine::EngineEndpoint::models) return models;
    return request.endpoint == app::engine::EngineEndpoint::model_maintenance_begin ? begin : end;
  }
};

// The sample Z-Image LoRA the devkit makes (420 factor files of zeros and its licence), packed
// once for the whole test program.
const fs::path& zimage_package() {
  // Both statics are set up on the first call only, so the costly packing runs once. The directory
  // is declared first because the lambda writes into it, and it must last as long as the path
  // returned to the tests.
  static TempDir dir;
  static const fs::path package = [] {
    const fs::path sample = dir / "sample";
    // EXPECT is used because the ASSERT macros return without a value, which a lambda returning a
    // path does not allow. A failure is recorded and the remaining steps still run.
    EXPECT_TRUE(devkit::write_lora_sample("zimage-turbo-512", sample));
    auto key = formats::create_local_signing_key(dir / "keys/publisher.key");
    EXPECT_TRUE(key);
    auto packed = formats::pack_lora_package(sample / "source", sample / "pack-definition.json",
                                             sample / "LICENSE.txt", dir / "keys/publisher.key", dir / "zimage.qorlora");
    EXPECT_TRUE(packed) << (packed ? "" : packed.error().message);
    return dir / "zimage.qorlora";
  }();
  return package;
}

// Wires the install command to a temporary store, a real coordinator and review store, and the
// scripted engine. The services hold pointers to coordinator_ and reviews_, which are declared
// before services_ and so outlive it.
class LoraInstallCommand : public testing::Test {
 public:
  LoraInstallCommand() {
    services_.managed_root = store_.root;
    // The callback keeps its own shared pointer to the same double the tests reach through
    // engine_. Answers changed after construction therefore take effect on the next request.
    services_.maintenance = {&coordinator_, [engine = engine_](const app::engine::EngineRequest& request) {
                               return engine->answer(request);
                             }};
    services_.reviews = &reviews_;
    services_.free_space = [](const fs::path&) -> Result<std::uint64_t> { return kPlentyOfSpace; };
  }

  // Places the package under name and stores its review as the picker would; the token.
  std::string review(const fs::path& package, const std::string& name) {
    const fs::path path = store_.dir / "packages" / name;
    fs::create_directories(path.parent_path());
    // A hard link gives the package the wanted file name without copying its bytes. Linking fails
    // if the name exists, so a name must be removed before it is reviewed again.
    fs::create_hard_link(package, path);
    auto stable = loras::inspect_lora_package_stable(path);
    EXPECT_TRUE(stable) << stable.error().message;
    // The stored review holds the inspected package together with the file identity seen by that
    // inspection. A later install can then tell whether the file at this path is still the
    // reviewed one.
    return reviews_.store_lora_package_review(path, stable->package, stable->identity).value();
  }
  std::string review_small(const std::string& name = "Ink Wash.qorlora") {
    return review(store_.dir.write("source.qorlora", forge_zip(small_.entries())), name);
  }

  Result<json::Value> install(const std::string& token, bool license = true) {
    return loras::install_lora_bundle(services_, {token, license, true, std::nullopt});
  }

  // The coordinator admits another maintenance operation: nothing was left held.
  void expect_coordinator_free() {
    // The hold acquired here is a temporary that ends with the statement, so the check itself
    // leaves the coordinator free and can be repeated, as the loop over refusals does.
    EXPECT_TRUE(coordinator_.acquire_model_maintenance());
  }

  LoraStore store_;
  LoraPackageFixture small_;
  std::shared_ptr<EngineDouble> engine_ = std::make_shared<EngineDouble>();
  app::shell::OperationCoordinator coordinator_;
  loras::LoraPackageReviewStore reviews_;
  loras::LoraInstallServices services_;
};

TEST_F(LoraInstallCommand, ChecksBeforeTheCoordinatorFailInOrderAndTouchNothing) {
  struct Case {
    std::string name;
    std::function<std::string(LoraInstallCommand&)> arrange;  // the token
    bool license;
    std::string expected;
  };
  // The cases follow the order of the checks. The licence case shows it most clearly: its package
  // file is already deleted, yet the licence message wins, so the file is not consulted before
  // acceptance. The last case passes the earlier checks and stops at the runtime.
  const std::vector<Case> cases = {
      {"malformed token", [](LoraInstallCommand&) { return std::string("xyz"); }, true,
       "Choose the AI LoRA Package again."},
      {"licence not accepted, even for a package already gone",
       [](LoraInstallCommand& t) {
         std::string token = t.review_small();
         fs::remove(t.store_.dir / "packages/Ink Wash.qorlora");
         return token;
       },
       false, "Review and accept the LoRA license before installing."},
      {"package of another extension", [](LoraInstallCommand& t) { return t.review_small("ink.zip"); }, true,
       "Select a valid .qorlora package."},
      {"package replaced after review",
       [](LoraInstallCommand& t) {
         std::string token = t.review_small();
         // The replacement shares the LoRA id, name and publisher key with the reviewed package
         // and differs by its seed. Matching those visible fields must not be enough to pass as
         // the reviewed file.
         LoraPackageFixture other = lora_variant("ink-wash", "Ink Wash", 'x');
         other.key = t.small_.key;
         other.manifest.publisher_key_id = t.small_.key_id();
         // Removing the name first drops the hard link, so the write creates a separate file
         // instead of reaching the one that source.qorlora still names.
         fs::remove(t.store_.dir / "packages/Ink Wash.qorlora");
         t.store_.dir.write("packages/Ink Wash.qorlora", forge_zip(other.entries()));
         return token;
       },
       true, "The LoRA package changed after review. Choose and review it again."},
      {"runtime this app does not run (capital extension accepted)",
       [](LoraInstallCommand& t) { return t.review_small("Ink Wash.QORLORA"); }, true,
       "This app does not include the exact runtime required by this LoRA package."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->calls.clear();
    const std::string token = c.arrange(*this);
    EXPECT_EQ(text_of(install(token, c.license)), c.expected);
    EXPECT_TRUE(engine_->calls.empty()) << testing::PrintToString(engine_->calls);
    EXPECT_TRUE(store_.names().empty());
    expect_coordinator_free();
  }
}

// With an empty model list there is no model to lease for, so the lease key is built from the LoRA
// itself with the prefix "lora-". The install still succeeds and reports dormant with no
// compatible models.
TEST_F(LoraInstallCommand, ADormantInstallLeasesForTheLoraAndForgetsTheReview) {
  const std::string token = review(zimage_package(), "Ink Style.qorlora");
  auto result = install(token);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(json_at(*result, "installationId"), R"("ink-style")");
  EXPECT_EQ(json_at(*result, "dormant"), "true");
  EXPECT_EQ(json_at(*result, "compatibleModelIds"), "[]");
  // 420 factor files plus the licence make 421.
  EXPECT_EQ(json_at(*result, "files"), "421");
  EXPECT_EQ(json_at(*result, "maintenanceWarning"), "<absent>");
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{
                                "/api/models GET -",
                                R"(/api/model-maintenance/begin POST {"modelId":"lora-sample-zimage-turbo-512"})",
                                R"(/api/model-maintenance/end POST {"lease":"lease-1"})"}));
  EXPECT_TRUE(fs::is_regular_file(store_.dir / "packages/Ink Style.qorlora"));
  // The token stops working because the install succeeded, not because the package is gone: the
  // line above shows the file still in place.
  EXPECT_EQ(text_of(install(token)), "The LoRA-package review expired. Choose it again.");
  expect_coordinator_free();
}

// The model list now holds a model whose contract accepts the LoRA, so the lease is taken under
// that model's id rather than a "lora-" key. The failed end comes after the files are installed,
// so it cannot turn the result into an error.
TEST_F(LoraInstallCommand, ACompatibleModelTakesTheLeaseAndAFailedEndBecomesAWarning) {
  engine_->models = model_list({accepted_contract("z-image-turbo-512")});
  engine_->end = fail("The engine is not reachable.");
  auto result = install(review(zimage_package(), "Ink Style.qorlora"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(json_at(*result, "compatibleModelIds"), R"(["z-image-turbo-512"])");
  EXPECT_EQ(json_at(*result, "maintenanceWarning"),
            R"("The LoRA installation completed, but the engine could not release its maintenance hold: The )"
            R"(engine is not reachable. Restart the app before generating.")");
  EXPECT_EQ(engine_->calls.at(1), R"(/api/model-maintenance/begin POST {"modelId":"z-image-turbo-512"})");
  // The app's own hold must be given back even though the engine kept its lease.
  expect_coordinator_free();
}

// Makes the worker fail after the lease is taken by occupying both folder names it could use:
// ink-style, and ink-style- followed by the first 12 digits of the manifest digest.
TEST_F(LoraInstallCommand, AWorkerFailureEndsTheLeaseAndKeepsTheReviewForARetry) {
  const std::string token = review(zimage_package(), "Ink Style.qorlora");
  auto inspected = formats::inspect_lora_package(zimage_package(), {});
  ASSERT_TRUE(inspected);
  fs::create_directories(store_.root / "ink-style");
  fs::create_directories(store_.root / ("ink-style-" + formats::lora_sha256_hex(*inspected).substr(0, 12)));
  EXPECT_EQ(text_of(install(token)), "A different LoRA already occupies this package filename and manifest slot.");
  // Three calls are the model list, begin and end, so the lease was ended although the worker
  // failed.
  EXPECT_EQ(engine_->calls.size(), 3u);
  expect_coordinator_free();
  // Freeing one of the two names is enough for the retry. It reuses the same token, which works
  // only because the failed attempt did not consume the review.
  fs::remove(store_.root / "ink-style");
  EXPECT_EQ(text_of(install(token)), "ok");
}

TEST_F(LoraInstallCommand, AnEngineWithoutALeaseReleasesTheCoordinator) {
  // The begin call itself succeeds here but its answer has no lease member. The command must treat
  // that as a failure, since it would have nothing to hand back at the end.
  engine_->begin = json::parse(R"({"ok":true})").value();
  EXPECT_EQ(text_of(install(review(zimage_package(), "Ink Style.qorlora"))),
            "The engine did not return a model maintenance lease.");
  expect_coordinator_free();
  EXPECT_TRUE(store_.names().empty());
}

}  // namespace
}  // namespace qor::test
