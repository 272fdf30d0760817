#pragma once
// A shell script as a process to start: `sh -c SCRIPT sh EXTRA...` ($1... are EXTRA), with only
// PATH in its environment.
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/process/process_env.hpp"
#include "support/process_helpers.hpp"

namespace qor::test {

inline platform::SpawnOptions shell_script(const std::string& script, std::vector<std::string> extra = {}) {
  platform::SpawnOptions o;
  o.program = tool("sh");
  o.args = {"-c", script, "sh"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.environment.set("PATH", platform::Environment::current().get("PATH").value_or("/usr/bin:/bin"));
  return o;
}

}  // namespace qor::test
