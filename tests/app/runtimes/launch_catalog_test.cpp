// The launch catalog: every refusal of a list result in its order, what an inactive runtime may
// carry, the fingerprints and providers of the active selection, the identity the engine gets,
// and the load through the broker as a short operation of its own.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/runtimes/broker_client.hpp"
#include "app/runtimes/launch_catalog.hpp"
#include "app/runtimes/manager_location.hpp"
#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "catalog_rig.hpp"
#include "fake_broker.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::runtimes {
namespace {

namespace fs = std::filesystem;

// Feeds hand-built list results to the launch catalog parser and compares the exact refusal, the
// fingerprints or the provider paths that come out. The parser tests start from a rig whose
// runtimes have real files on disk, change one thing and parse again, so an expected message
// belongs to that change. The last test adds the broker: the manager must be resolved first, then
// the load registers an operation, sends its request, parses the result and gives the operation
// slot back, also when the parse refuses.
json::Array one(json::Object runtime) { return json::Array{json::Value(std::move(runtime))}; }

TEST(LaunchCatalog, TheResultMustBeACompleteUndamagedCatalog) {
  CatalogRig rig;
  json::Value good = CatalogRig::list(one(rig.service()));
  EXPECT_EQ(rig.refusal(good), "accepted");
  EXPECT_EQ(rig.refusal(json::Value(json::Array{})), "The runtime manager returned an invalid launch catalog.");
  // Completeness has to be the boolean true: the text "true" is refused just like false, and so is
  // a missing member below.
  for (json::Value complete : {json::Value(false), json::Value("true")}) {
    json::Value changed = good;
    changed.if_object()->insert_or_assign("catalogComplete", complete);
    EXPECT_EQ(rig.refusal(changed), "The external runtime catalog is incomplete. Open Manage Runtimes and repair every issue.");
  }
  json::Value missing = good;
  missing.if_object()->take("catalogComplete");
  EXPECT_EQ(rig.refusal(missing), "The external runtime catalog is incomplete. Open Manage Runtimes and repair every issue.");
  json::Value blank = good;
  // A registryError made up of spaces counts as no error.
  blank.if_object()->insert_or_assign("registryError", "   ");
  EXPECT_EQ(rig.refusal(blank), "accepted");
  json::Value damaged = good;
  damaged.if_object()->insert_or_assign("registryError", " journal torn");
  // The error text is quoted untrimmed, so its own leading space follows the one in the message
  // and two spaces appear after the colon.
  EXPECT_EQ(rig.refusal(damaged), "The external runtime selection is damaged:  journal torn. Open Manage Runtimes.");
  // A generation is a whole number from zero up: a negative, a fraction and a number written as
  // text are all refused. Null is a valid value and means that there is no generation, as later
  // tests show.
  for (json::Value generation : {json::Value(-1), json::Value(1.5), json::Value("7")}) {
    EXPECT_EQ(rig.refusal(CatalogRig::list(one(rig.service()), generation)), "The runtime registry generation is invalid.");
  }
  json::Value no_runtimes = good;
  no_runtimes.if_object()->take("runtimes");
  EXPECT_EQ(rig.refusal(no_runtimes), "The runtime launch catalog is missing its deployments.");
}

TEST(LaunchCatalog, SixtyFiveRuntimesAreRefusedEvenWhenInactive) {
  CatalogRig rig;
  // The limit is 64 and it applies to the whole list before the active flag is looked at, so 65
  // runtimes fail although not one of them would be used.
  for (std::size_t count : {64u, 65u}) {
    json::Array runtimes;
    json::Object inactive;
    inactive.push_back("active", false);
    for (std::size_t i = 0; i < count; ++i) runtimes.push_back(json::Value(inactive));
    EXPECT_EQ(rig.refusal(CatalogRig::list(runtimes)),
              count == 64 ? "accepted" : "The runtime launch catalog exceeded its safety limit.");
  }
}

TEST(LaunchCatalog, AnInactiveRuntimeIsNeverExamined) {
  CatalogRig rig;
  json::Object inactive = rig.runtime("qor-unknown", "9", "bad", {});
  // The text "yes" is not the boolean true, so this runtime counts as inactive. Its unknown id,
  // bad manifest, path outside the store and missing entry points then go unread, and the empty
  // object beside it passes for the same reason.
  inactive.insert_or_assign("active", "yes");
  inactive.insert_or_assign("deploymentPath", "/etc");
  inactive.take("entryPoints");
  json::Array runtimes{json::Value(std::move(inactive)), json::Value(json::Object{})};
  EXPECT_EQ(rig.refusal(CatalogRig::list(runtimes)), "accepted");
  // Being inactive excuses the content of an element but not its type: a list element that is not
  // an object is still refused.
  EXPECT_EQ(rig.refusal(CatalogRig::list(json::Array{json::Value(3)})),
            "The runtime launch catalog contains an invalid deployment.");
}

TEST(LaunchCatalog, AnActiveRuntimeIsCheckedAgainstTheAllowlistAndTheStore) {
  struct Case {
    std::string name;
    std::function<void(json::Object&, CatalogRig&)> change;
    std::string expected;
  };
  // The changes are applied to a service runtime that is otherwise accepted, so the expected text
  // names the check that catches that one change. A new check placed earlier in the parser can
  // alter these messages even if the same inputs are still refused.
  const Case cases[] = {
      {"unsupported", [](json::Object& r, CatalogRig&) { r.insert_or_assign("supported", false); },
       "An active runtime is no longer supported by this app."},
      {"qnn248 at 1.0.0",
       [](json::Object& r, CatalogRig&) {
         // Only the id changes and the version stays at the service runtime's 1.0.0. The next case
         // does the reverse, keeping the id and changing the version, and gets the same refusal.
         r.insert_or_assign("runtimeId", "qor-qnn248-windows-arm64");
       },
       "An active runtime identity is not allowlisted by this app."},
      {"version 1.0.10", [](json::Object& r, CatalogRig&) { r.insert_or_assign("runtimeVersion", "1.0.10"); },
       "An active runtime identity is not allowlisted by this app."},
      {"long runtime id", [](json::Object& r, CatalogRig&) { r.insert_or_assign("runtimeId", std::string(129, 'r')); },
       "The runtime launch runtimeId is invalid."},
      {"upper-case manifest",
       [](json::Object& r, CatalogRig&) { r.insert_or_assign("manifestSha256", std::string(64, 'A')); },
       "The runtime manifest identity is invalid."},
      {"deployment is the root",
       [](json::Object& r, CatalogRig& rig) { r.insert_or_assign("deploymentPath", rig.roots.store.string()); },
       "The runtime manager returned a deployment outside its store."},
      {"one component below the root",
       [](json::Object& r, CatalogRig& rig) { r.insert_or_assign("deploymentPath", (rig.roots.store / "x").string()); },
       "The runtime manager returned a deployment outside its store."},
      {"climbing out",
       [](json::Object& r, CatalogRig& rig) {
         // As text this path still begins with the store root, so a plain prefix comparison would
         // let it through. Resolved, x/../../y goes down one folder and up two, which ends beside
         // the store.
         r.insert_or_assign("deploymentPath", (rig.roots.store / "x/../../y").string());
       },
       "The runtime manager returned a deployment outside its store."},
      {"relative", [](json::Object& r, CatalogRig&) { r.insert_or_assign("deploymentPath", "data/runtimes/a/b"); },
       "The runtime manager returned a deployment outside its store."},
      {"no entry points", [](json::Object& r, CatalogRig&) { r.take("entryPoints"); },
       "An active runtime is missing its signed entry point."},
      {"two entry points",
       [](json::Object& r, CatalogRig&) { r.find("entryPoints")->if_array()->push_back(json::Value(json::Object{})); },
       "An active runtime must expose exactly one signed entry point."},
      {"fifth member",
       [](json::Object& r, CatalogRig&) {
         (*r.find("entryPoints")->if_array())[0].if_object()->push_back("args", "x");
       },
       "An active runtime entry point does not match the app allowlist."},
      {"python kind",
       [](json::Object& r, CatalogRig&) {
         (*r.find("entryPoints")->if_array())[0].if_object()->insert_or_assign("kind", "python");
       },
       "An active runtime entry point does not match the app allowlist."},
      {"no capability", [](json::Object& r, CatalogRig&) { r.insert_or_assign("provides", json::Array{}); },
       "An active runtime has an invalid capability count."},
      {"capability with a third member",
       [](json::Object& r, CatalogRig&) {
         (*r.find("provides")->if_array())[0].if_object()->push_back("extra", 1);
       },
       "An active runtime capability contains unexpected fields."},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case, because a change may depend on the rig's own store path and must
    // not carry over to the next case.
    CatalogRig rig;
    json::Object runtime = rig.service();
    c.change(runtime, rig);
    EXPECT_EQ(rig.refusal(CatalogRig::list(one(std::move(runtime)))), c.expected) << c.name;
  }
}

TEST(LaunchCatalog, TheEntryPointFileMustBeAPlainFileOfBoundedSize) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string expected;
  };
  // Builds a maker for a file of the given size. The rig's own entry point is removed first, so
  // the file under test is a new one.
  auto sized = [](off_t size) {
    return [size](const fs::path& file) {
      fs::remove(file);
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0755);
      ASSERT_GE(fd, 0);
      // Setting the length leaves a hole instead of writing data, which keeps the 16 MiB cases
      // quick.
      ASSERT_EQ(::ftruncate(fd, size), 0);
      ::close(fd);
    };
  };
  // The accepted range runs from 1 byte to 16777216 bytes, which is 16 * 1024 * 1024, and one byte
  // more is refused. In the link case the target is the rig's own valid file, so it is refused for
  // being a link. A missing file gets a different message from a file of the wrong kind or size.
  const Case cases[] = {
      {"16 MiB", sized(16777216), "accepted"},
      {"16 MiB and one byte", sized(16777217), "An active runtime entry point is redirected or invalid."},
      {"empty", sized(0), "An active runtime entry point is redirected or invalid."},
      {"folder", [](const fs::path& file) { fs::remove(file); fs::create_directory(file); },
       "An active runtime entry point is redirected or invalid."},
      {"link", [](const fs::path& file) { fs::rename(file, file.string() + ".real"); fs::create_symlink(file.string() + ".real", file); },
       "An active runtime entry point is redirected or invalid."},
      {"missing", [](const fs::path& file) { fs::remove(file); }, "An active runtime entry point is missing."},
  };
  for (const Case& c : cases) {
    CatalogRig rig;
    json::Object runtime = rig.service();
    // The path is taken from the runtime's own deploymentPath, so the file altered here is the one
    // the parser examines. This has to happen before the runtime is moved into the list below.
    c.make(fs::path(*runtime.find("deploymentPath")->if_string()) / "payload/python/python.exe");
    EXPECT_EQ(rig.refusal(CatalogRig::list(one(std::move(runtime)))), c.expected) << c.name;
  }
}

TEST(LaunchCatalog, TwoProvidersOfOneCapabilityAreRefused) {
  CatalogRig rig;
  // The two runtimes differ in id, version and manifest but both provide qor-service-core at
  // version 1. Providers are keyed by name and version together, and that key is what the refusal
  // prints.
  json::Array runtimes{
      json::Value(rig.service()),
      json::Value(rig.runtime("qor-torch-media-windows-arm64", "1.0.5", kManifestB, {{"qor-service-core", "1"}}))};
  EXPECT_EQ(rig.refusal(CatalogRig::list(runtimes)),
            "The active runtime selection has more than one provider for qor-service-core@1.");
}

TEST(LaunchCatalog, NoActiveRuntimeIsTheNoExternalRuntimeSelection) {
  CatalogRig rig;
  json::Object inactive = rig.service();
  inactive.insert_or_assign("active", false);
  // The generation passed here is null, which is accepted and leaves registry_generation empty.
  auto catalog = parse_launch_catalog(CatalogRig::list(one(std::move(inactive)), json::Value()), rig.roots);
  ASSERT_TRUE(catalog);
  // With nothing active the fingerprint is a fixed word and not a digest, and the scheduler
  // fingerprint is empty.
  EXPECT_EQ(catalog->fingerprint, "no-external-runtime-v1");
  EXPECT_EQ(catalog->scheduler_fingerprint, "");
  EXPECT_FALSE(catalog->registry_generation);
  EXPECT_FALSE(engine::find_capability_provider(*catalog, "qor-service-core"));
}

TEST(LaunchCatalog, TheFingerprintsCoverTheSelectionAndTheGenerationAsDocumented) {
  CatalogRig rig;
  // An active runtime enters the fingerprints as id@version:manifest, so a change to any of the
  // three changes the digest.
  const std::string service_entry = "qor-service-windows-arm64@1.0.0:" + kManifestA;
  const std::string sdxl_entry = "qor-qnn249-windows-arm64@1.0.4:" + kManifestB;
  // The last argument puts this deployment under the volume root, while the service runtime lies
  // under the store root. The provider paths checked below cover both places.
  json::Object sdxl = rig.runtime("qor-qnn249-windows-arm64", "1.0.4", kManifestB,
                                  {{"qor-sdxl-snapdragon", "2"}, {"qor-qnn", "2.49"}}, true);
  auto catalog = parse_launch_catalog(
      CatalogRig::list(json::Array{json::Value(sdxl), json::Value(rig.service())}, json::Value(7)), rig.roots);
  ASSERT_TRUE(catalog);
  // The digest is taken over compact JSON with no spaces, with the entries in sorted order and the
  // generation last. Any change to this text, even to its spacing, gives every selection a new
  // fingerprint.
  EXPECT_EQ(catalog->fingerprint, digest_to_hex(sha256_bytes(R"({"active":[")" + sdxl_entry + R"(",")" + service_entry +
                                                             R"("],"registryGeneration":7})")));
  // The scheduler fingerprint leaves out both the service runtime and the generation, so a
  // registry that is merely renumbered keeps the same value.
  EXPECT_EQ(catalog->scheduler_fingerprint, digest_to_hex(sha256_bytes(R"({"active":[")" + sdxl_entry + R"("]})")));
  // The provider map is keyed by name@version, whereas find_capability_provider below is asked by
  // name alone.
  EXPECT_EQ(catalog->providers.at("qor-sdxl-snapdragon@2"),
            rig.roots.volume / "qor-qnn249-windows-arm64" / kManifestB / "payload/python/python.exe");
  EXPECT_EQ(*engine::find_capability_provider(*catalog, "qor-service-core"),
            rig.roots.store / "qor-service-windows-arm64" / kManifestA / "payload/python/python.exe");

  // The order of the list does not matter; the generation changes only the fingerprint.
  auto reordered = parse_launch_catalog(
      CatalogRig::list(json::Array{json::Value(rig.service()), json::Value(sdxl)}, json::Value(7)), rig.roots);
  ASSERT_TRUE(reordered);
  // Comparing the encoded selections checks in one step everything the engine is given, not just
  // the two fingerprints.
  EXPECT_EQ(*engine::encode_runtime_selection(*reordered), *engine::encode_runtime_selection(*catalog));
  auto unnumbered = parse_launch_catalog(
      CatalogRig::list(json::Array{json::Value(rig.service()), json::Value(sdxl)}, json::Value()), rig.roots);
  ASSERT_TRUE(unnumbered);
  // A missing generation is hashed as null and not left out, so this fingerprint differs from the
  // one for generation 7.
  EXPECT_EQ(unnumbered->fingerprint, digest_to_hex(sha256_bytes(R"({"active":[")" + sdxl_entry + R"(",")" +
                                                               service_entry + R"("],"registryGeneration":null})")));
  EXPECT_EQ(unnumbered->scheduler_fingerprint, catalog->scheduler_fingerprint);
  // A runtime without a scheduler capability changes the fingerprint only.
  auto service_only = parse_launch_catalog(CatalogRig::list(one(rig.service())), rig.roots);
  ASSERT_TRUE(service_only);
  // Here a runtime is active but none counts for the scheduler, so the value is the digest of an
  // empty list. That is not the empty string which stands for no active runtime at all.
  EXPECT_EQ(service_only->scheduler_fingerprint, digest_to_hex(sha256_bytes(R"({"active":[]})")));
}

// The load through the broker, with the runtime manager resolved in a folder of its own.
struct LoadRig : CatalogRig {
  // The client connects to this path, so the test has to start its FakeBroker on the same one.
  fs::path socket = tmp / "run/runtime-broker.v1.sock";
  // Shared with the client, which lets a test see the operation that a load registers, or occupy
  // the slot itself.
  std::shared_ptr<RuntimeOperations> operations = std::make_shared<RuntimeOperations>();
  std::shared_ptr<RuntimeBrokerClient> client;
  std::shared_ptr<RuntimeManagerLocation> manager;

  LoadRig() {
    BrokerEndpoint endpoint;
    endpoint.socket = socket;
    endpoint.policy.client_uid = ::geteuid();
    endpoint.connect_window = std::chrono::milliseconds(200);
    client = std::make_shared<RuntimeBrokerClient>(endpoint, operations, std::make_shared<RuntimeRequestCounter>());
    // The expected digest below is computed from these same bytes; if the file and the digest were
    // made from different text, resolving the manager would fail.
    const std::string program = "manager";
    tmp.write("share/runtime-manager/qorruntime-manager", program);
    manager = std::make_shared<RuntimeManagerLocation>(digest_to_hex(sha256_bytes(program)));
  }
};

TEST(LaunchCatalog, TheLoadIsAShortListOperationThroughTheBroker) {
  LoadRig rig;
  BrokerLaunchCatalog source(rig.manager, rig.client, rig.roots);
  // No broker is listening yet. The load stops at the unresolved manager, so the message is about
  // the manager and not about a connection.
  auto unresolved = source.load_runtime_launch_catalog();
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message,
            "AI Qor Studio's trusted runtime manager is unavailable. Repair or reinstall the app.");
  // The source shares this manager object, so it sees the new location without being built again.
  ASSERT_TRUE(rig.manager->resolve_runtime_manager_path(rig.tmp / "share"));

  test::FakeBroker broker(rig.socket);
  const std::string listed = json::to_compact(CatalogRig::list(one(rig.service())));
  bool registered = false;
  broker.then([&](test::BrokerPeer& peer) {
    // Read while the request is being served, the one moment when the load's own operation can be
    // observed. It has to be active but not count as maintenance, which means that it was begun as
    // non-mutating.
    registered = rig.operations->runtime_operation_active() && !rig.operations->runtime_maintenance_active();
    // A progress message comes before the result, so the load has to read past it and not take the
    // first message for the answer.
    peer.progress("list", "catalog");
    peer.result(listed);
  });
  auto loaded = source.load_runtime_launch_catalog();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(registered);
  // The slot is free again once the load returns; otherwise the next operation would be refused.
  EXPECT_FALSE(rig.operations->runtime_operation_active());
  EXPECT_TRUE(engine::find_capability_provider(*loaded, "qor-service-core"));
  // The operation took number 1, its request number 2.
  EXPECT_NE(broker.requests().at(0).find(R"("requestId":"desktop-)" + std::to_string(::getpid()) + R"(-2")"),
            std::string::npos);

  // Occupies the single slot, so the load is refused at registration. No answer is queued with the
  // broker for this call.
  ASSERT_TRUE(rig.operations->begin_runtime_operation("user", "install", true));
  EXPECT_EQ(source.load_runtime_launch_catalog().error().message, "Another runtime operation is already active.");
  // The slot has to be released before the next load, which would otherwise be refused for the
  // same reason and never reach the parser.
  rig.operations->finish_runtime_operation("user");
  broker.then([](test::BrokerPeer& peer) { peer.result(R"({"catalogComplete":false})"); });
  EXPECT_EQ(source.load_runtime_launch_catalog().error().message,
            "The external runtime catalog is incomplete. Open Manage Runtimes and repair every issue.");
  // The broker delivered a result and the parser refused it; the operation must be finished on
  // this path too.
  EXPECT_FALSE(rig.operations->runtime_operation_active());
}

}  // namespace
}  // namespace qor::app::runtimes
