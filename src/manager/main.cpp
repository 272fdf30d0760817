// qorruntime-manager: one runtime operation per process. The request arrives on standard input,
// progress and the result or error leave as JSON lines on standard output; arguments are ignored.
#include <malloc.h>
#include <unistd.h>

#include <openssl/crypto.h>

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
  // Every algorithm is fetched from its provider by name: the tables of old-style cipher and
  // digest names, which take milliseconds to fill in every fresh process, are never used. The
  // library keeps nothing to write out at exit, so its memory goes with the process.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                      nullptr);
  return qor::manager::run(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}
