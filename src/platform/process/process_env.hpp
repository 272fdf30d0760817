#pragma once
// The environment handed to a child: an ordered list of "NAME=value" entries that a caller builds
// explicitly, starting empty or from a copy of this process's own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::platform {

class Environment {
 public:
  Environment() = default;
  // A copy of this process's environment, in its order.
  static Environment current();

  // Replaces the value of name in place, or appends it.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;

  const std::vector<std::string>& entries() const { return entries_; }
  bool operator==(const Environment&) const = default;

 private:
  std::vector<std::string>::iterator find(std::string_view name);
  std::vector<std::string> entries_;
};

// Removes what would make a Python interpreter run code from outside the program it was started
// for: an inherited interpreter choice, home, search path, start-up script or user base.
void remove_inherited_python_settings(Environment& environment);

}  // namespace qor::platform
