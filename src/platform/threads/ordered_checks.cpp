#include "platform/threads/ordered_checks.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "platform/threads/cpu_count.hpp"

namespace qor::platform {

OrderedChecks::OrderedChecks(std::size_t count, std::size_t max_workers)
    : count_(count),
      workers_(std::min({std::max<std::size_t>(available_parallelism(), 1), std::max<std::size_t>(max_workers, 1),
                         count})) {}

void OrderedChecks::note_failure(std::size_t index) {
  std::size_t seen = first_failure_.load();
  while (index < seen && !first_failure_.compare_exchange_weak(seen, index)) {
  }
}

Status OrderedChecks::run(const Check& check, std::string_view abandoned) {
  // Written by the worker that checked the item; read once every worker is joined.
  std::vector<std::optional<Status>> results(count_);
  auto work = [&](std::size_t worker) noexcept {
    try {
      for (;;) {
        const std::size_t i = next_.fetch_add(1);
        if (i >= count_ || superseded(i)) return;
        Status status = check(i, worker);
        if (!status) note_failure(i);
        results[i] = std::move(status);
      }
    } catch (...) {
      // The unfinished item keeps no result, which is reported below.
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t w = 1; w < workers_; ++w) {
    try {
      helpers.emplace_back(work, w);
    } catch (...) {
      break;  // no thread to be had: the others do its share
    }
  }
  work(0);
  for (auto& helper : helpers) helper.join();
  // Every item before the first failure has a result; one without ended abnormally.
  for (auto& result : results) {
    if (!result) return fail(std::string(abandoned));
    if (!*result) return std::move(*result);
  }
  return {};
}

}  // namespace qor::platform
