#pragma once
// The error of every file-system and process primitive: the system's error number and text, or a
// refusal of an entry that is redirected or unsafe.
#include <cerrno>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace qor::platform {

// Why an entry cannot be used as managed storage, in the order the checks apply.
enum class Hazard {
  none,
  redirected,   // a symbolic link or a mount point
  special,      // a FIFO, socket or device
  sparse,       // a file with holes
  extra_links,  // a file with more names than the caller expects
};

// The text that stands for every hazard in messages.
inline constexpr const char* kRedirectedOrUnsafe = "redirected or unsafe";

// Shaped like every module error: `kind`, and message() for the full text; to_error() makes it a
// plain Error. The errno and the hazard stay available for callers that branch on them.
struct OsError {
  enum class Kind {
    system,   // a call failed; `code` is its errno (0 when the failure has none)
    refused,  // the entry was refused as redirected or unsafe; `hazard` says why
    // A child could not be confined before its program ran (process group, parent-death signal);
    // `code` is the errno of the step that failed.
    confinement,
  };

  Kind kind = Kind::system;
  int code = 0;                  // errno of the failed call; 0 for a refusal
  Hazard hazard = Hazard::none;  // set when the entry was refused as redirected or unsafe
  std::string detail;            // the system's text, or the refusal's

  OsError() = default;
  OsError(int err, std::string text) : code(err), detail(std::move(text)) {}

  // The system's error text for err ("No such file or directory").
  static OsError from_errno(int err);
  // The current errno.
  static OsError last();
  static OsError refused(Hazard why);

  std::string message() const { return detail; }
  // The text with the error number after it, " (os error <code>)", when a call failed with one;
  // refusals and failures without a number read as message().
  std::string message_with_code() const;
  bool not_found() const { return code == ENOENT; }
  bool exists() const { return code == EEXIST; }
  bool unsafe() const { return hazard != Hazard::none; }
};

template <class T>
using OsResult = Result<T, OsError>;
using OsStatus = Result<void, OsError>;

}  // namespace qor::platform
