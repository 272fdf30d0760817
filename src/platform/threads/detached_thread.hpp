#pragma once
// The one way this program starts a thread that nobody joins.
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "core/result.hpp"
#include "core/sys_error.hpp"

namespace qor::platform {

// Runs fn on a thread of its own and returns at once. The thread may outlive the caller, so fn
// must own all it uses: capture by value or by shared_ptr, never by reference or `this`. A thread
// that cannot be started is an error (its message the system's reason, such as "Resource
// temporarily unavailable"), never a throw; fn is then dropped unrun, so anything the caller must
// still answer stays reachable from outside fn.
template <class Fn>
Status spawn_detached(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  } catch (const std::bad_alloc&) {
    return fail(errno_text(ENOMEM));
  }
  return {};
}

}  // namespace qor::platform
