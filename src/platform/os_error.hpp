#pragma once
// The errors of every file-system and process primitive: the system's error number and text, or a
// refusal of an entry that is redirected or unsafe.
#include <cerrno>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace qor::platform {

enum class OsErrorKind {
  system,  // a call failed; `code` is its errno (0 when the failure has none)
  // A child could not be confined before its program ran (process group, parent-death signal);
  // `code` is the errno of the step that failed.
  confinement,
};

// Why an entry cannot be used as managed storage, in the order the checks apply. A refused entry's
// error has its hazard as its kind.
enum class Hazard {
  none,
  redirected,   // a symbolic link or a mount point
  special,      // a FIFO, socket or device
  sparse,       // a file with holes
  extra_links,  // a file with more names than the caller expects
};

// The text that stands for every hazard in messages.
inline constexpr const char* kRedirectedOrUnsafe = "redirected or unsafe";

// A failed call with its errno and text.
inline Error os_error(int err, std::string text) { return Error(OsErrorKind::system, std::move(text), err); }
// The system's error text for err ("No such file or directory").
Error os_error(int err);
// The current errno.
Error last_os_error();
Error refusal(Hazard why);

// Whether the entry was refused as redirected or unsafe.
inline bool unsafe(const Error& e) { return e.kind<Hazard>().has_value(); }

// The text with the error number after it, " (os error <code>)", when a call failed with one;
// refusals and failures without a number read as the message alone.
std::string message_with_code(const Error& e);

}  // namespace qor::platform
