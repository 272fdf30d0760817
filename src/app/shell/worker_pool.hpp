#pragma once
// The worker threads that run asynchronous command bodies. Bodies block (engine requests can wait
// for minutes), so the pool grows a thread whenever every worker is busy, up to a bound, and a
// worker that stays idle for a while ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qor::app::shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 256,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Waits for the running tasks; queued tasks still run first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. False when no worker exists and none could be started.
  bool submit(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qor::app::shell
