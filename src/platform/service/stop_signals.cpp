/*
 * Turns blocked signals into return values of wait, so no handler runs.
 */
#include "platform/service/stop_signals.hpp"

#include <cerrno>

namespace qor::platform {

StopSignals StopSignals::block() {
  StopSignals signals;
  signals.waiter_ = ::pthread_self();
  ::sigemptyset(&signals.set_);
  ::sigaddset(&signals.set_, SIGTERM);
  ::sigaddset(&signals.set_, SIGINT);
  ::sigaddset(&signals.set_, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &signals.set_, nullptr);
  return signals;
}

StopSignals::Event StopSignals::wait() const {
  int signal = 0;
  while (::sigwait(&set_, &signal) != 0) {
  }
  return signal == SIGUSR1 ? Event::woken : Event::stop;
}

// Aimed at the waiting thread alone. As SIGUSR1 is blocked there, a wake sent before wait() stays
// pending and ends the next one; several pending wakes merge into one.
void StopSignals::wake() const { ::pthread_kill(waiter_, SIGUSR1); }

}  // namespace qor::platform
