#pragma once
// The one way an exception that escaped a task becomes a sentence: what it says, or
// "unknown failure" for anything that is not a std::exception. Tasks answer with a Result, so a
// throw is reported as the task having stopped, never as a lost answer or a crash.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

namespace qor {

inline constexpr std::string_view kUnknownFailure = "unknown failure";

// What the exception says.
std::string exception_text(const std::exception_ptr& failure);

// Runs task, which returns nothing: what an exception that escaped it says, or none. For callers
// that answer through something other than a Result.
template <class F>
std::optional<std::string> exception_from(F&& task) {
  try {
    std::forward<F>(task)();
    return std::nullopt;
  } catch (...) {
    return exception_text(std::current_exception());
  }
}

// Runs task, which returns a Result: its result, or, when an exception escapes it, the failure
// `stopped` followed by what the exception says.
template <class F>
auto run_catching(std::string_view stopped, F&& task) -> std::invoke_result_t<F&&> {
  using Out = std::invoke_result_t<F&&>;
  try {
    return std::forward<F>(task)();
  } catch (...) {
    return Out(fail(std::string(stopped) + exception_text(std::current_exception())));
  }
}

// run_catching for a task whose own failure also means it stopped (a dialog that could not be
// shown): a failed result reads as a throw does, the failure `stopped` followed by why.
template <class F>
auto run_catching_failures(std::string_view stopped, F&& task) -> std::invoke_result_t<F&&> {
  using Out = std::invoke_result_t<F&&>;
  Out result = run_catching({}, std::forward<F>(task));
  if (!result) return Out(fail(std::string(stopped) + result.error().message));
  return result;
}

}  // namespace qor
