#include "platform/desktop/opener.hpp"

#include <string>

#include "platform/process/process.hpp"
#include "platform/process/process_path.hpp"

namespace qor::platform {

Status XdgOpener::open_folder(const std::filesystem::path& folder) {
  // Relative paths depend on our working folder, and a leading '-' would read as an option.
  if (!folder.is_absolute()) return fail("the folder to open is not an absolute path: " + folder.string());
  return launch(folder.string());
}

Status XdgOpener::open_url(std::string_view url) {
  if (url.empty() || url.front() == '-') return fail("not a URL: " + std::string(url));
  return launch(std::string(url));
}

Status XdgOpener::launch(const std::string& target) {
  QOR_TRY(auto program, find_program_on_path("xdg-open", environment_));
  SpawnOptions options;
  options.program = std::move(program);
  options.args = {target};
  options.environment = environment_;
  // The started process is dropped at once, which hands it to a background reaper.
  QOR_CHECK(Process::spawn(options));
  return {};
}

}  // namespace qor::platform
