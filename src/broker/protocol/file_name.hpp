#pragma once
// File names that come from pinned descriptors, judged by the rules of the platform they were
// published for: both "\" and "/" separate components, and "C:" is a drive prefix. A name that
// passes is one plain component on this system too.
#include <string_view>

namespace qor::broker {

// One normal component: not empty, not "." or "..", no drive prefix, no separator of either kind
// and no NUL byte (which would cut the name short here).
bool is_single_component(std::string_view name);

}  // namespace qor::broker
