#include "app/shell/worker_pool.hpp"

#include <utility>

#include "platform/threads/detached_thread.hpp"

namespace qor::app::shell {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->idle_timeout = idle_timeout;
}

WorkerPool::~WorkerPool() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  s.wake.notify_all();
  s.finished.wait(lock, [&] { return s.threads == 0; });
}

bool WorkerPool::submit(std::function<void()> task) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.queue.push_back(std::move(task));
  if (s.idle >= s.queue.size() || s.threads >= s.max_threads) {
    s.wake.notify_one();
    return true;
  }
  ++s.threads;
  if (!platform::spawn_detached([shared = shared_] { work(shared); })) {
    --s.threads;
    if (s.threads == 0) {
      s.queue.pop_back();
      return false;
    }
    s.wake.notify_one();
  }
  return true;
}

void WorkerPool::work(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mutex);
  while (true) {
    if (s.queue.empty()) {
      if (s.stopping) break;
      ++s.idle;
      bool woke = s.wake.wait_for(lock, s.idle_timeout, [&] { return !s.queue.empty() || s.stopping; });
      --s.idle;
      if (!woke) break;
      continue;
    }
    auto task = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task answers for itself; a throw must not end the worker or the process.
    }
    task = nullptr;
    lock.lock();
  }
  --s.threads;
  // A task queued while this worker timed out still needs a worker.
  if (!s.queue.empty()) s.wake.notify_one();
  s.finished.notify_all();
}

}  // namespace qor::app::shell
