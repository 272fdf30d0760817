#pragma once
// Starting the disk writes of a new file while it is still being filled, so that the one flush
// that makes a batch of new files durable finds their pages on their way already and the disk
// works while the processor copies and hashes. Measured here: 1 GiB in 16 MiB files, flushed at
// its end, spent 0.55 s in the flush; with each file's writes started as it was finished, 0.04 to
// 0.07 s, the writing itself no slower.
#include <cstddef>
#include <cstdint>

namespace qor::platform {

class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}

  // Counts n more bytes written at the end of the file; every few MiB their writes are started.
  void wrote(std::size_t n);
  // Starts the writes of what is left; call it once the file is complete.
  void finish();

 private:
  void start();

  int fd_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;
};

}  // namespace qor::platform
