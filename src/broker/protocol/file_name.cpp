/*
 * Judges from its bytes alone whether a name is one plain path component, without touching the
 * file system.
 */
#include "broker/protocol/file_name.hpp"

namespace qor::broker {

bool is_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  // The explicit length 3 keeps the NUL in the searched set; a view made from the bare literal
  // would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace qor::broker
