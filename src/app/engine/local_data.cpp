/*
 * Restricts an open descriptor through the platform layer and adds context to the error if that
 * fails.
 */
#include "app/engine/local_data.hpp"

#include "platform/files/files.hpp"

namespace qor::app::engine {

Status secure_app_data_fd(int fd) {
  auto secured = platform::secure_owner_only(fd);
  if (!secured) return fail("Could not secure application data: " + secured.error().message);
  return {};
}

}  // namespace qor::app::engine
