/*
 * Checks that a folder holder starts empty, accepts one path, and turns down a second without
 * losing the first.
 */
#include "app/engine/resource_runtime.hpp"

#include <gtest/gtest.h>

namespace qor::app::engine {
namespace {

TEST(ResourceRuntimeFolder, KeepsTheFirstFolderRecorded) {
  ResourceRuntimeFolder folder;
  EXPECT_FALSE(folder.get().has_value());
  EXPECT_TRUE(folder.record("/first"));
  EXPECT_FALSE(folder.record("/second"));
  EXPECT_EQ(folder.get(), std::filesystem::path("/first"));
}

}  // namespace
}  // namespace qor::app::engine
