// qorruntime-manager: one runtime operation per process. The request arrives on standard input,
// progress and the result or error leave as JSON lines on standard output; arguments are ignored.
#include <malloc.h>
#include <unistd.h>

#include "core/crypto_start.hpp"
#include "manager/runner.hpp"
#include "platform/process/process.hpp"
#if QOR_TEST_HOOKS
#include "testhooks/steps/step_hold.hpp"
#endif

int main() {
#if QOR_TEST_HOOKS
  qor::testhooks::hold_steps_from_environment();
#endif
  // A reader that has gone away must be a write error (status 2), never a death by signal.
  qor::platform::ignore_sigpipe();
  // The heaps of the verification workers grow a megabyte at a time rather than a page: each growth
  // changes the address space, which the other threads' page faults then wait for.
  mallopt(M_TOP_PAD, 1 << 20);
  // Every algorithm is fetched from its provider by name (the tables of old-style names, which
  // take milliseconds to fill in every fresh process, are never used), the library keeps nothing
  // to write out at exit, and the two algorithms every operation needs are fetched beside the
  // reading of the request.
  const qor::CryptoStart crypto;
  return qor::manager::run(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}
