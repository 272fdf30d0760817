// qor-volume-attach <image path>: attaches the runtime volume image, open read-only on standard
// input, at the mount folder of the data root (QORVANE_ROOT as every program reads it). Exit
// status 0 once it is mounted there as it must be; 1 with the reason on standard error otherwise.
//
// qor-volume-attach --detach <image path> <mount id>: takes back the mount of that id, which the
// broker's start made and then refused, when it is still this image's (standard input as above).
// Exit status 0 once it is gone.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/fd_write.hpp"
#include "platform/layout.hpp"
#include "platform/volume/volume_attach.hpp"

namespace {

int refuse(const std::string& text) {
  const std::string line = text + "\n";
  (void)qor::write_all(STDERR_FILENO, qor::as_bytes(line));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool detach = argc == 4 && std::string_view(argv[1]) == "--detach";
  if (argc != 2 && !detach) {
    return refuse("usage: qor-volume-attach [--detach] <image path> [<mount id>] < image");
  }
  auto layout = qor::platform::layout_from_process();
  if (!layout) return refuse(layout.error().message);
  if (detach) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long id = std::strtoull(argv[3], &end, 10);
    if (errno != 0 || end == argv[3] || *end != '\0') return refuse("the mount id must be a decimal number");
    auto detached = qor::platform::detach_runtime_volume(*layout, argv[2], STDIN_FILENO, id);
    if (!detached) return refuse(detached.error().message);
    return 0;
  }
  auto attached = qor::platform::attach_runtime_volume(*layout, argv[1], STDIN_FILENO);
  if (!attached) return refuse(attached.error().message);
  return 0;
}
