// Starting new files' disk writes beside the writer: every file keeps exactly what was written,
// and no duplicate descriptor outlives the queue, however many files wait for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/fd.hpp"
#include "platform/files/write_behind.hpp"
#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(WriteBehind, ManyFilesKeepTheirBytesAndLeaveNoDescriptorOpen) {
  test::TempDir dir;
  const std::size_t before = open_descriptors();
  const std::string piece(64 * 1024, 'w');
  {
    WriteBehindQueue queue;
    // More files than may wait for the thread, each large enough to be started.
    for (int i = 0; i < 100; ++i) {
      UniqueFd fd(::open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd);
      WriteBehind behind(queue, fd.get());
      for (int k = 0; k < 17; ++k) {
        ASSERT_EQ(::write(fd.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        behind.wrote(piece.size());
      }
      behind.finish();
    }
  }
  EXPECT_EQ(open_descriptors(), before);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(std::filesystem::file_size(dir / ("f" + std::to_string(i))), 17u * piece.size()) << i;
  }
}

}  // namespace
}  // namespace qor::platform
