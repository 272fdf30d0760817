#pragma once
// The system's own text for an errno value ("No such file or directory").
#include <string>

namespace qor {

std::string errno_text(int err);

}  // namespace qor
