#pragma once
// The worker threads that run asynchronous command bodies. Bodies block (engine requests can wait
// for minutes), so the pool grows a thread whenever every worker is busy, up to a bound, and a
// worker that stays idle for a while ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
  // What the workers share with the pool. Each worker holds it by shared_ptr, so the last steps of
  // a worker that has just let the destructor go on never touch a freed pool.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<std::function<void()>> queue;
    std::size_t max_threads;
    std::chrono::milliseconds idle_timeout;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace qor::app::shell
