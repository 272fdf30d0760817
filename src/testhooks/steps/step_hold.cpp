/*
 * Copies a step name and a note path into function-local statics, then installs a hook that
 * returns at once for other steps and, at the matching one, writes the note and never returns.
 */
#include "testhooks/steps/step_hold.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/step_hook.hpp"

namespace qor::testhooks {
namespace {

std::string& held_step() {
  static std::string step;
  return step;
}

std::string& note_path() {
  static std::string path;
  return path;
}

void hold_at(std::string_view step) {
  if (step != held_step()) return;
  const int fd = ::open(note_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, step.data(), step.size());
    ::close(fd);
  }
  // pause returns after a handled signal, so the loop goes back to waiting.
  for (;;) ::pause();
}

}  // namespace

void hold_steps_from_environment() {
  const char* step = std::getenv("QORVANE_TEST_HOLD_AT");
  const char* note = std::getenv("QORVANE_TEST_HOLD_NOTE");
  if (!step || !*step || !note || !*note) return;
  // Both values are stored before the hook is installed, since hold_at reads them.
  held_step() = step;
  note_path() = note;
  platform::set_step_hook(hold_at);
}

}  // namespace qor::testhooks
