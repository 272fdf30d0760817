/*
 * Answers small questions about application data: whether a path is there, how access to it is
 * narrowed to the owner, and which folder a runtime's models and their staging go to.
 */
#include "app/state/app_data.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::app::state {

bool path_present(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_usable_folder(const platform::FileInfo& info) { return info.is_directory() && !info.redirected(); }

Status secure_app_data_dir(const std::filesystem::path& path, bool is_folder) {
  // The lambda brings both kinds under one error prefix. Each is opened first and secured by
  // descriptor, so the change lands on the object that was opened.
  auto secured = [&]() -> Status {
    if (is_folder) {
      QOR_TRY(platform::UniqueFd dir, platform::open_dir_nofollow(path));
      return platform::secure_owner_only(dir.get());
    }
    QOR_TRY(platform::ParentDir parent, platform::open_parent(path));
    QOR_TRY(platform::OpenFile file, platform::open_regular_at(parent.fd.get(), parent.name));
    return platform::secure_owner_only(file.fd.get());
  }();
  if (!secured) return fail("Could not secure application data: " + secured.error().message);
  return {};
}

std::filesystem::path managed_model_root(const platform::Layout& layout, std::string_view runtime_id) {
  if (runtime_id == "qor-caption-llm" || runtime_id == "qor-image-classifier") return layout.assistant_dir;
  return layout.managed_models_dir;
}

// The process id ends the name, so two processes staging one package get different paths, while
// repeated calls in one process give the same.
std::filesystem::path model_staging_path(const platform::Layout& layout, std::string_view package_id,
                                         std::string_view runtime_id) {
  return managed_model_root(layout, runtime_id) /
         (std::string(kModelStagingPrefix) + std::string(package_id) + "-" + std::to_string(::getpid()));
}

}  // namespace qor::app::state
