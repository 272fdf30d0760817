#pragma once
// The broker's command line: "--console" for a foreground diagnostics run, "--manager" and
// "--state-root" (console runs only), and "--client-sid", which the service requires.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qor::broker {

struct BrokerOptions {
  bool console = false;
  std::optional<std::filesystem::path> manager_path;
  std::optional<std::filesystem::path> state_root;
  std::optional<std::string> client_sid;  // none in console mode: the invoking user
};

// Reads the arguments after the program name, left to right (an option given twice keeps its
// last value; the first error ends the reading), then applies the mode rules: path options only
// with "--console", a client SID required in service mode and always held to its rule. The
// failure is the text to print before exiting with status 2.
Result<BrokerOptions> parse_broker_arguments(const std::vector<std::string>& args);

}  // namespace qor::broker
