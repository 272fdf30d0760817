#pragma once
// Showing a folder or a web address to the user with the desktop's own programs.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "platform/process/process_env.hpp"

namespace qor::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an absolute folder path in the file manager.
  virtual Status open_folder(const std::filesystem::path& folder) = 0;
  // Opens a URL in the browser. Which URLs are acceptable is the caller's decision.
  virtual Status open_url(std::string_view url) = 0;
};

// Runs "xdg-open <target>" directly (no shell), found on the PATH of the given environment, with
// all its streams on /dev/null. It does not wait for the program: the child is reaped in the
// background when it ends, so the caller is never held up and no zombie is left.
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(Environment environment = Environment::current())
      : environment_(std::move(environment)) {}

  Status open_folder(const std::filesystem::path& folder) override;
  Status open_url(std::string_view url) override;

 private:
  Status launch(const std::string& target);
  Environment environment_;
};

}  // namespace qor::platform
