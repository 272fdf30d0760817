/*
 * Turns the argument list into BrokerOptions in two stages: a loop reads the options one by one,
 * then checks across options accept or refuse the combination.
 */
#include "broker/broker_options.hpp"

#include "broker/client_principal.hpp"
#include "core/text.hpp"

namespace qor::broker {

Result<BrokerOptions> parse_broker_arguments(const std::vector<std::string>& args) {
  BrokerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Options are compared as text; path values are kept as the system gave them.
    const std::string option = lossy_utf8(args[i]);
    const bool has_value = i + 1 < args.size();
    if (option == "--console") {
      options.console = true;
    } else if (option == "--manager") {
      if (!has_value) return fail("--manager requires a path");
      // The next argument is taken as the value whatever it looks like: "--manager --console"
      // stores "--console" as the path, leaves console false and is then refused by the path rule
      // below.
      options.manager_path = std::filesystem::path(args[++i]);
    } else if (option == "--state-root") {
      if (!has_value) return fail("--state-root requires a path");
      options.state_root = std::filesystem::path(args[++i]);
    } else if (option == "--client-sid") {
      if (!has_value) return fail("--client-sid requires a value");
      options.client_sid = lossy_utf8(args[++i]);
    } else {
      return fail("Unsupported runtime-broker argument");
    }
  }
  // Tested after the loop so that order does not matter: "--manager /m --console" passes just as
  // "--console --manager /m" does.
  if ((options.manager_path || options.state_root) && !options.console) {
    return fail("Only console diagnostics may override broker paths");
  }
  if (!options.client_sid && !options.console) return fail("The runtime-broker service requires --client-sid");
  if (options.client_sid && !is_valid_client_sid(*options.client_sid)) {
    return fail("The runtime-broker client SID is invalid");
  }
  return options;
}

}  // namespace qor::broker
