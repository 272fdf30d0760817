// The header that compiles the runtime content in holds the very files this development build made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "runtime_content/runtime_content.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeContentHeader, HoldsTheDevelopmentFilesByteForByte) {
  const char* dir = std::getenv("QOR_BINARY_DIR");
  ASSERT_NE(dir, nullptr);
  const fs::path content = fs::path(dir) / "devkit/runtime-content";
  EXPECT_TRUE(runtime_content::kDevelopment);
  EXPECT_EQ(runtime_content::kPublisherKey, read_file(content / "publisher.pub"));
  EXPECT_EQ(runtime_content::kBundledRuntimeSet, read_file(content / "bundled-runtime-set.json"));
  EXPECT_EQ(runtime_content::kRuntimeVolumeRelease, read_file(content / "runtime-volume-release.json"));
  EXPECT_EQ(runtime_content::kBundledRuntimeSet.size(), 1350u);
  EXPECT_EQ(runtime_content::kPublisherKey.size(), 74u);
}

}  // namespace
}  // namespace qor::test
