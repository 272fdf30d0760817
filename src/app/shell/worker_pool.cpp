#include "app/shell/worker_pool.hpp"

#include <exception>
#include <utility>

namespace qor::app::shell {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // A task still running may submit another, which may start a worker: join until none is left.
  // Each is joined in its place, so it still counts against the bound while it ends; only this
  // thread touches an entry once stopping (no worker ends on its time-out then).
  while (!workers_.empty()) {
    std::thread& worker = workers_.front();
    lock.unlock();
    worker.join();
    lock.lock();
    workers_.pop_front();
  }
  std::vector<std::thread> ended = std::exchange(ended_, {});
  lock.unlock();
  for (std::thread& worker : ended) worker.join();
}

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || workers_.size() >= max_threads_) {
    wake_.notify_one();
    return true;
  }
  auto self = workers_.end();
  try {
    self = workers_.emplace(workers_.end());
    // The new worker waits for this lock before it looks at its own entry.
    *self = std::thread([this, self] { work(self); });
  } catch (const std::exception&) {
    if (self != workers_.end()) workers_.erase(self);
    if (workers_.empty()) {
      queue_.pop_back();
      return false;
    }
    wake_.notify_one();
  }
  return true;
}

void WorkerPool::work(Workers::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) return;  // the destructor joins this thread
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task answers for itself; a throw must not end the worker or the process.
    }
    task = nullptr;
    lock.lock();
  }
  // Idle for too long: this thread waits to be joined, and joins the one that ended so before it.
  std::vector<std::thread> before = std::exchange(ended_, {});
  ended_.push_back(std::move(*self));
  workers_.erase(self);
  lock.unlock();
  for (std::thread& worker : before) worker.join();
}

}  // namespace qor::app::shell
