#pragma once
// The desktop's clipboard, behind an interface so that tests can see what was put on it. The
// page's own clipboard needs a user gesture that is long gone once a native answer has come back;
// this one does not.
#include <string_view>

#include "core/result.hpp"

namespace qor::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Offers text as the clipboard's content (as a paste would receive it) until something else
  // takes the clipboard. Fails, with the reason, when the desktop refuses it.
  virtual Status write_text(std::string_view text) = 0;
};

}  // namespace qor::platform
