/*
 * Edits an environment held as a flat list of "NAME=value" strings. Lookup, replacement and
 * removal share one exact, case-sensitive match on the text before '=', and scan linearly, so list
 * order decides which duplicate is read.
 */
#include "platform/process/process_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

namespace qor::platform {

namespace {

// The size check comes first so that the index stays in range. For name "PATH", "PATH=/bin" has
// '=' at index 4 and matches; "PATHEXT=x" has 'E' there and does not.
bool names(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

}  // namespace

Environment Environment::current() {
  Environment env;
  for (char** e = environ; e && *e; ++e) env.entries_.emplace_back(*e);
  return env;
}

std::vector<std::string>::iterator Environment::find(std::string_view name) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const std::string& e) { return names(e, name); });
}

void Environment::set(std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  auto it = find(name);
  if (it == entries_.end()) {
    entries_.push_back(std::move(entry));
    return;
  }
  // A duplicate further on would be a second, conflicting value.
  *it = std::move(entry);
  // Starts past it, since the entry just written matches name too and would be erased.
  entries_.erase(std::remove_if(it + 1, entries_.end(),
                                [&](const std::string& e) { return names(e, name); }),
                 entries_.end());
}

void Environment::remove(std::string_view name) {
  std::erase_if(entries_, [&](const std::string& e) { return names(e, name); });
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& e : entries_) {
    // Skips the name and its '='; any later '=' stays in the value, so "A=b=c" gives "b=c".
    if (names(e, name)) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

void remove_inherited_python_settings(Environment& environment) {
  static constexpr std::array<std::string_view, 5> kNames = {"QOR_X64_PYTHON", "PYTHONHOME", "PYTHONPATH",
                                                             "PYTHONSTARTUP", "PYTHONUSERBASE"};
  for (std::string_view name : kNames) environment.remove(name);
}

}  // namespace qor::platform
