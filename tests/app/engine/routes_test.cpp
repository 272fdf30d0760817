/*
 * Pins the engine's route paths and the time each request may take. One test sweeps the whole
 * range of an unsigned byte through the path lookup, and the other looks up chosen time-outs. Both
 * work on the pure lookups, so no engine is needed.
 */
#include "app/engine/routes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qor::app::engine {
namespace {

TEST(EngineRoutes, TableHas57DistinctRoutesWithoutIndex6) {
  std::set<std::string> paths;
  int count = 0;
  // The sweep goes past the last route, so a value without one must give an empty path instead of
  // reading beyond the table.
  for (int i = 0; i < 256; ++i) {
    std::string path(engine_route_path(static_cast<EngineEndpoint>(i)));
    if (path.empty()) {
      EXPECT_TRUE(i == 6 || i > 57) << i;
      continue;
    }
    // Values 0 to 57 are 58 in number, and leaving out 6 gives the 57 expected below.
    ++count;
    EXPECT_TRUE(path.starts_with("/api/")) << path;
    paths.insert(path);
  }
  EXPECT_EQ(count, 57);
  // The set drops repeats, so two endpoints sharing a path would make it smaller than the count.
  EXPECT_EQ(paths.size(), 57u);
  EXPECT_EQ(engine_route_path(EngineEndpoint::models), "/api/models");
  EXPECT_EQ(engine_route_path(EngineEndpoint::privacy_controls), "/api/privacy-controls");
  EXPECT_EQ(engine_route_path(EngineEndpoint::recent_image), "/api/recent-image");
  EXPECT_EQ(engine_route_path(EngineEndpoint::upload_image), "/api/upload-image");
  EXPECT_EQ(engine_route_path(EngineEndpoint::model_maintenance_end), "/api/model-maintenance/end");
  EXPECT_EQ(engine_route_path(EngineEndpoint::assistant_loop_stop), "/api/assistant/loop/stop");
  EXPECT_EQ(engine_route_path(EngineEndpoint::storage_policy_rollback), "/api/storage-policy/rollback");
  EXPECT_EQ(engine_route_path(static_cast<EngineEndpoint>(6)), "");
}

TEST(EngineRoutes, GiveEachRouteItsTimeOut) {
  using std::chrono::seconds;
  // Routes under one prefix differ widely, from 8 seconds for the latest loop to 600 for starting
  // one, so a time-out can't be derived from the path.
  const std::pair<EngineEndpoint, seconds> cases[] = {
      {EngineEndpoint::generate, seconds(120)},
      {EngineEndpoint::assistant_analyze_image, seconds(14'400)},
      {EngineEndpoint::analyze_cancel, seconds(8)},
      {EngineEndpoint::assistant_prompt, seconds(900)},
      {EngineEndpoint::assistant_loop_start, seconds(600)},
      {EngineEndpoint::assistant_loop_latest, seconds(8)},
      {EngineEndpoint::assistant_loop_state, seconds(30)},
      {EngineEndpoint::assistant_loop_accept, seconds(60)},
      {EngineEndpoint::assistant_loop_stop, seconds(60)},
      {EngineEndpoint::style_save, seconds(120)},
      {EngineEndpoint::style_folders, seconds(8)},
      {EngineEndpoint::models, seconds(8)},
      {EngineEndpoint::storage_policy_rollback, seconds(8)},
  };
  for (auto [endpoint, expected] : cases) {
    EXPECT_EQ(engine_request_timeout(endpoint), expected) << engine_route_path(endpoint);
  }
}

}  // namespace
}  // namespace qor::app::engine
