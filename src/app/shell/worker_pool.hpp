#pragma once
// The worker threads that run asynchronous command bodies. Bodies block (engine requests can wait
// for minutes), so the pool grows a thread whenever every worker is busy, up to a bound, and a
// worker that stays idle for a while ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace qor::app::shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 256,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Runs the queued tasks, then joins every worker: when it returns no worker thread is left, not
  // even one still ending (a library's per-thread state is freed as a thread ends, and the end of
  // the process frees that library's globals). Never destroyed from one of its own tasks.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. False when no worker exists and none could be started.
  bool submit(std::function<void()> task);

 private:
  using Workers = std::list<std::thread>;
  void work(Workers::iterator self);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  Workers workers_;
  // Workers that ended on an idle time-out: each is joined by the next one to end so, or by the
  // destructor.
  std::vector<std::thread> ended_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qor::app::shell
