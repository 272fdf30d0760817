#pragma once
// Test-only: when QORVANE_TEST_OPENER_LOG names a file, the program's opener writes what it was
// asked to open to that file, one line each ("url <address>" or "folder <path>"), instead of
// starting the desktop's programs. Inert unless the variable is set.
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/desktop/opener.hpp"
#include "platform/process/process_env.hpp"

namespace qor::testhooks {

inline constexpr const char* kOpenerLogVariable = "QORVANE_TEST_OPENER_LOG";

class LoggingOpener final : public platform::Opener {
 public:
  explicit LoggingOpener(std::filesystem::path log) : log_(std::move(log)) {}

  Status open_folder(const std::filesystem::path& folder) override { return append("folder", folder.string()); }
  Status open_url(std::string_view url) override { return append("url", url); }

 private:
  Status append(std::string_view kind, std::string_view target);

  std::filesystem::path log_;
  std::mutex mutex_;
};

// real, or the logging opener when the environment names a log file.
std::shared_ptr<platform::Opener> opener_with_log(std::shared_ptr<platform::Opener> real,
                                                  const platform::Environment& environment);

}  // namespace qor::testhooks
