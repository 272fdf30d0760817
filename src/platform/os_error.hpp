#pragma once
// The error of every file-system primitive: the system's error number and text, or a refusal of
// an entry that is redirected or unsafe. It is a qor::Error, so callers that only need the text
// can return it as one.
#include <cerrno>
#include <string>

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

struct OsError : Error {
  int code = 0;                  // errno of the failed call; 0 for a refusal
  Hazard hazard = Hazard::none;  // set when the entry was refused as redirected or unsafe

  OsError() = default;
  OsError(int err, std::string text);

  // The system's error text for err ("No such file or directory").
  static OsError from_errno(int err);
  // The current errno.
  static OsError last();
  static OsError refused(Hazard why);

  bool not_found() const { return code == ENOENT; }
  bool exists() const { return code == EEXIST; }
  bool unsafe() const { return hazard != Hazard::none; }
};

template <class T>
using OsResult = Result<T, OsError>;
using OsStatus = Result<void, OsError>;

}  // namespace qor::platform
