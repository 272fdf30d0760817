/*
 * Appends each open request to a log file in place of the desktop opener, reopening the file for
 * every line under a mutex.
 */
#include "testhooks/opener_log.hpp"

#include <fstream>
#include <string>

namespace qor::testhooks {

Status LoggingOpener::append(std::string_view kind, std::string_view target) {
  std::lock_guard lock(mutex_);
  std::ofstream out(log_, std::ios::binary | std::ios::app);
  out << kind << ' ' << target << '\n';
  // Flushed before the test, so a failed write shows up as well as a failed open.
  out.flush();
  if (!out) return fail("The test opener log cannot be written: " + log_.string());
  return {};
}

std::shared_ptr<platform::Opener> opener_with_log(std::shared_ptr<platform::Opener> real,
                                                  const platform::Environment& environment) {
  auto file = environment.get(kOpenerLogVariable);
  if (!file || file->empty()) return real;
  return std::make_shared<LoggingOpener>(*file);
}

}  // namespace qor::testhooks
