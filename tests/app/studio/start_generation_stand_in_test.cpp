// start_generation against the stand-in engine itself: its registry's LoRA contract is read as
// the engine declares it, and the completed request is accepted by its generate route.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/engine/backend_manager.hpp"
#include "app/studio/start_generation.hpp"
#include "core/json_reader.hpp"
#include "core/sha256.hpp"
#include "support/fixture_lora_library.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::studio {
namespace {

TEST(StartGenerationWithTheStandInEngine, AValidRequestWithOneLoraIsQueued) {
  test::TempDir tmp;
  const std::uint16_t port = test::free_port();
  engine::BackendSettings settings = test::stand_in_settings(tmp, port, test::make_runtime_folder(tmp));
  auto credential = settings.launch.contact.credential;
  engine::BackendManager supervisor(std::move(settings));
  auto started = supervisor.ensure_running();
  ASSERT_TRUE(started) << started.error().message;

  // The installed LoRA is bound to the graph the stand-in declares for qor-sketch.
  auto library = std::make_shared<test::FixtureLoraLibrary>();
  for (auto* manifest : {&library->installations["ink-wash-1"].receipt.manifest,
                         &*library->installations["ink-wash-1"].verified}) {
    manifest->compatible_models.back().graph_fingerprint = digest_to_hex(sha256_bytes("stand-in graph qor-sketch"));
  }
  shell::OperationCoordinator coordinator;
  GenerationServices services{std::make_shared<engine::EngineLink>(engine::EngineLinkOptions{
                                  .base_address = "http://127.0.0.1:" + std::to_string(port), .credential = credential}),
                              &coordinator, library};

  auto reply = start_generation(
      json::parse(R"({"model":"qor-sketch","prompt":"dunes","steps":1,"loras":[{"installationId":"ink-wash-1",)"
                  R"("loraId":"ink-wash","scale":1,"useTrigger":true}]})")
          .value(),
      services);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply->find("ok"), json::Value(true));
  EXPECT_EQ(reply->find("queueItemIds")->if_array()->size(), 1u);
  EXPECT_TRUE(coordinator.admit_generation_submission());
}

}  // namespace
}  // namespace qor::app::studio
