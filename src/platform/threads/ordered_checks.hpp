#pragma once
// Checks of many items run side by side (hashing the files of an installation, say) that report
// exactly what checking them one by one in order would: the failure of the first item that
// fails. Once an item fails, no later item is started, and a later one still running can learn
// that its result no longer matters.
#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>

#include "core/result.hpp"

namespace qor::platform {

class OrderedChecks {
 public:
  // Checks item index on the worker numbered worker (0 to workers() - 1; one item at a time per
  // worker, so per-worker buffers need no lock).
  using Check = std::function<Status(std::size_t index, std::size_t worker)>;

  // count items on at most max_workers threads, the caller's among them, and no more than this
  // process may run side by side.
  OrderedChecks(std::size_t count, std::size_t max_workers);

  std::size_t workers() const { return workers_; }

  // Whether an item before index has failed.
  bool superseded(std::size_t index) const { return index > first_failure_.load(); }

  // Runs the checks, each item once, once. An item whose check threw (out of memory) fails with
  // abandoned.
  Status run(const Check& check, std::string_view abandoned);

 private:
  void note_failure(std::size_t index);

  std::size_t count_;
  std::size_t workers_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> first_failure_{std::numeric_limits<std::size_t>::max()};
};

}  // namespace qor::platform
