#pragma once
// Waiting on one thread for the signals that ask a service to stop (SIGTERM, SIGINT), the way a
// service waits for its manager's stop request. The signals are blocked for the whole process,
// so none of them ends the program or lands on another thread; children start with them
// unblocked (spawning clears the mask).
#include <pthread.h>
#include <signal.h>

namespace qor::platform {

class StopSignals {
 public:
  // Blocks SIGTERM, SIGINT and SIGUSR1 on the calling thread and so on every thread it starts
  // afterwards: call it before any thread starts. The calling thread is the one that waits.
  static StopSignals block();

  enum class Event { stop, woken };

  // Waits for a stop signal, or for wake(). A SIGUSR1 from outside wakes it too: callers check
  // whether anything happened before they take a wake for real.
  Event wait() const;

  // Ends a wait() on the waiting thread; callable from any thread.
  void wake() const;

 private:
  StopSignals() = default;
  pthread_t waiter_{};
  sigset_t set_{};
};

}  // namespace qor::platform
