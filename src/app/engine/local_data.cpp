#include "app/engine/local_data.hpp"

#include "platform/files.hpp"
#include "platform/layout.hpp"

namespace qor::app::engine {

EngineFolders engine_folders_from_process() {
  EngineFolders folders;
  auto layout = platform::layout_from_process();
  if (layout) {
    folders.local_app_data = layout->local_app_data;
    folders.temp_dir = layout->temp_dir;
  } else {
    folders.temp_dir = "/tmp";
  }
  return folders;
}

Status secure_app_data_fd(int fd) {
  auto secured = platform::secure_owner_only(fd);
  if (!secured) return fail("Could not secure application data: " + secured.error().message());
  return {};
}

}  // namespace qor::app::engine
