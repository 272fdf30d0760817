#include "broker/diagnostics.hpp"

#include <unistd.h>

#include <string>

#include "core/fd_write.hpp"

namespace qor::broker {

void write_diagnostic(const Diagnostics& to, std::string_view line) {
  if (to) {
    to(line);
    return;
  }
  // One write per line, so lines of different threads never interleave.
  std::string text(line);
  text.push_back('\n');
  (void)write_all(STDERR_FILENO, as_bytes(text));
}

}  // namespace qor::broker
