#include "platform/files/write_behind.hpp"

#include <fcntl.h>

#include <utility>

namespace qor::platform {
namespace {

// Large enough that the calls are few, small enough that the disk starts early.
constexpr std::uint64_t kStep = 8u << 20;
// Smaller files are left whole to the flush: one start would cost about what it saves.
constexpr std::uint64_t kMinFile = 1u << 20;
// The most ranges that wait for the thread, each holding its file open; beyond them the writer
// starts its own.
constexpr std::size_t kMaxWaiting = 64;

// Only a hint: the flush that follows reports what fails.
void start_writes(int fd, std::uint64_t from, std::uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace

WriteBehindQueue::WriteBehindQueue() {
  worker_.emplace([this] { run(); });
  if (!worker_->started()) worker_.reset();
}

WriteBehindQueue::~WriteBehindQueue() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.reset();
}

void WriteBehindQueue::start(std::shared_ptr<const UniqueFd> file, std::uint64_t from, std::uint64_t length) {
  if (worker_) {
    std::unique_lock lock(mutex_);
    if (ranges_.size() < kMaxWaiting) {
      ranges_.push_back({std::move(file), from, length});
      lock.unlock();
      changed_.notify_one();
      return;
    }
  }
  start_writes(file->get(), from, length);
}

void WriteBehindQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !ranges_.empty(); });
    if (ranges_.empty()) return;
    Range range = std::move(ranges_.front());
    ranges_.pop_front();
    lock.unlock();
    start_writes(range.file->get(), range.from, range.length);
    range.file.reset();  // closes the duplicate outside the lock
    lock.lock();
  }
}

void WriteBehind::wrote(std::size_t n) {
  written_ += n;
  if (written_ - started_ >= kStep) start();
}

void WriteBehind::finish() {
  if (written_ > started_ && written_ >= kMinFile) start();
}

void WriteBehind::start() {
  if (!file_) {
    UniqueFd copy(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!copy) return;  // only a hint
    file_ = std::make_shared<const UniqueFd>(std::move(copy));
  }
  queue_.start(file_, started_, written_ - started_);
  started_ = written_;
}

}  // namespace qor::platform
