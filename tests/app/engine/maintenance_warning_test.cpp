/*
 * Checks how the outcome of a maintenance job is joined with the outcome of releasing the engine's
 * hold afterwards. A successful job stays a success and carries a failed release as a warning
 * member, while a failed job keeps its own error first and gets the release error added to it.
 */
#include "app/engine/maintenance_warning.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace qor::app::engine {
namespace {

TEST(MaintenanceWarning, CombinesTheResultWithTheHoldRelease) {
  // A default Status means success, so this stands for a hold that was released.
  const Status released;
  const Status refused = fail("The engine is busy");
  json::Object object;
  object.insert_or_assign("ok", true);
  object.insert_or_assign("maintenanceWarning", "old");
  const json::Value result{object};

  auto unchanged = merge_maintenance_warning(result, released, "The model repair completed");
  ASSERT_TRUE(unchanged);
  // With nothing to report, a warning already in the result survives; it is not cleared.
  EXPECT_EQ(json::to_compact(*unchanged), R"({"ok":true,"maintenanceWarning":"old"})");

  auto warned = merge_maintenance_warning(result, refused, "The model repair completed");
  ASSERT_TRUE(warned);
  // The new warning replaces "old" in the same position, so the member appears once.
  EXPECT_EQ(json::to_compact(*warned),
            R"({"ok":true,"maintenanceWarning":"The model repair completed, but the engine could not release its )"
            R"(maintenance hold: The engine is busy. Restart the app before generating."})");

  // This reason already ends in a full stop, and the joined sentence must not get a second one.
  auto sentence = merge_maintenance_warning(result, fail("The idle engine did not stop in time."), "The model repair completed");
  ASSERT_TRUE(sentence);
  EXPECT_EQ(json::to_compact(*sentence),
            R"({"ok":true,"maintenanceWarning":"The model repair completed, but the engine could not release its )"
            R"(maintenance hold: The idle engine did not stop in time. Restart the app before generating."})");

  auto failed = merge_maintenance_warning(fail("The model could not be removed."), refused, "The model uninstall completed");
  ASSERT_FALSE(failed);
  // The label "The model uninstall completed" is left out, since it would be untrue for a failed
  // job.
  EXPECT_EQ(failed.error().message,
            "The model could not be removed. The engine also could not release its maintenance hold: The engine is busy");
  auto failed_released = merge_maintenance_warning(fail("Nope."), released, "x");
  EXPECT_EQ(failed_released.error().message, "Nope.");

  // A result that is not an object has no place for a warning member, so it comes back unchanged
  // and the failed release is not mentioned.
  for (const json::Value& other : {json::Value(nullptr), json::Value("done"), json::Value(json::Array{})}) {
    auto kept = merge_maintenance_warning(other, refused, "The LoRA verification completed");
    ASSERT_TRUE(kept);
    EXPECT_EQ(json::to_compact(*kept), json::to_compact(other));
  }
}

}  // namespace
}  // namespace qor::app::engine
