#pragma once
// The built runtime manager, run the way the runtime broker runs it: one request on standard
// input with the broker's fixed host target, JSON lines back. The development content uses it to
// install the baseline bundle into the store that the runtime volume carries, so that the store
// and its registry journal are exactly what the manager makes and later reads.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::devkit {

struct ManagerOutcome {
  std::vector<std::string> progress;  // the "message" of each progress line, in order
  json::Value result;                 // the "result" member of the terminal result line
};

// Runs the manager on the request (kept as a file in tmp) with TMPDIR set to tmp, where its
// private staging goes. Succeeds only on a result line and exit status 0; else the error line's text or, without one,
// the program's standard error.
Result<ManagerOutcome> run_manager(const std::filesystem::path& manager, const std::string& request,
                                   const std::filesystem::path& tmp);

// installBaselineBundle of the bundle into store_root, activating in the given order; the result
// must report the baseline activated as generation 1 of a new registry.
Result<ManagerOutcome> install_baseline_into_new_store(const std::filesystem::path& manager,
                                                       const std::filesystem::path& store_root,
                                                       std::string_view publisher_key,
                                                       const std::filesystem::path& bundle,
                                                       std::string_view bundle_sha256,
                                                       const std::vector<std::string>& activation_order,
                                                       const std::filesystem::path& tmp);

}  // namespace qor::devkit
