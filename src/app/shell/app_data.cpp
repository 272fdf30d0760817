/*
 * Answers questions about paths in the application's data, secures a file or folder through an
 * open descriptor, and decides which folder holds a model and its staging copy.
 */
#include "app/shell/app_data.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/engine/local_data.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"

namespace qor::app::shell {

// Follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// examined.
bool path_present(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_usable_folder(const platform::FileInfo& info) { return info.is_directory() && !info.redirected(); }

// Opens first and secures the descriptor, so the step applies to the object that was opened even
// if the name is replaced meanwhile.
Status secure_app_data_dir(const std::filesystem::path& path, bool is_folder) {
  auto opened = [&]() -> platform::OsResult<platform::UniqueFd> {
    if (is_folder) return platform::open_dir_nofollow(path);
    QOR_TRY(platform::ParentDir parent, platform::open_parent(path));
    QOR_TRY(platform::OpenFile file, platform::open_regular_at(parent.fd.get(), parent.name));
    return std::move(file.fd);
  }();
  if (!opened) return fail("Could not secure application data: " + opened.error().message());
  return engine::secure_app_data_fd(opened->get());
}

std::filesystem::path managed_model_root(const platform::Layout& layout, std::string_view runtime_id) {
  if (runtime_id == "qor-caption-llm" || runtime_id == "qor-image-classifier") return layout.assistant_dir;
  return layout.managed_models_dir;
}

// Package "p1" in process 4242 gives the prefix followed by "p1-4242"; the process id keeps two
// running instances apart.
std::filesystem::path model_staging_path(const platform::Layout& layout, std::string_view package_id,
                                         std::string_view runtime_id) {
  return managed_model_root(layout, runtime_id) /
         (std::string(kModelStagingPrefix) + std::string(package_id) + "-" + std::to_string(::getpid()));
}

}  // namespace qor::app::shell
