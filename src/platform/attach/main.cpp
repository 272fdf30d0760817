// qor-volume-attach <image path>: attaches the runtime volume image, open read-only on standard
// input, at the mount folder of the data root (QORVANE_ROOT as every program reads it). Exit
// status 0 once it is mounted there as it must be; 1 with the reason on standard error otherwise.
#include <unistd.h>

#include <string>

#include "core/fd_write.hpp"
#include "platform/layout.hpp"
#include "platform/volume_attach.hpp"

namespace {

int refuse(const std::string& text) {
  const std::string line = text + "\n";
  (void)qor::write_all(STDERR_FILENO, qor::as_bytes(line));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return refuse("usage: qor-volume-attach <image path> < image");
  auto layout = qor::platform::layout_from_process();
  if (!layout) return refuse(layout.error().message);
  auto attached = qor::platform::attach_runtime_volume(*layout, argv[1], STDIN_FILENO);
  if (!attached) return refuse(attached.error().message);
  return 0;
}
