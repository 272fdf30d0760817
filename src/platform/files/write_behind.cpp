#include "platform/files/write_behind.hpp"

#include <fcntl.h>

namespace qor::platform {
namespace {

// Large enough that the calls are few, small enough that the disk starts early.
constexpr std::uint64_t kStep = 8u << 20;

}  // namespace

void WriteBehind::wrote(std::size_t n) {
  written_ += n;
  if (written_ - started_ >= kStep) start();
}

void WriteBehind::finish() {
  if (written_ > started_) start();
}

void WriteBehind::start() {
  // Only a hint: the flush that follows reports what fails.
  (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                          SYNC_FILE_RANGE_WRITE);
  started_ = written_;
}

}  // namespace qor::platform
