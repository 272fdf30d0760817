#pragma once
// The health gate: before an activation is committed, each planned runtime's own entry program
// runs once as a child with a cleaned environment and a deadline, and what it prints is judged
// against the runtime's allowlist entry. Probes run one after another on the calling thread; two
// short-lived reader threads keep the child's pipes drained.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manager/allowlist.hpp"
#include "manager/manager_error.hpp"
#include "platform/process/process.hpp"
#include "store/catalog.hpp"

namespace qor::manager {

inline constexpr std::size_t kHealthKeptBytes = 65536;  // kept of each stream; the rest is drained
inline constexpr std::size_t kHealthReadBytes = 8192;

struct HealthGateTiming {
  // How long a probe may run before it is killed.
  std::chrono::milliseconds deadline{std::chrono::seconds(180)};
  // How often a running probe is asked whether it has ended.
  std::chrono::milliseconds poll{100};
  // How long, after the probe's process group has been killed, its pipes may take to close. Only a
  // descendant that left the group can hold them that long.
  std::chrono::milliseconds reader_bound{std::chrono::seconds(10)};
};

// The probe's command line after the program, by the entry's probe kind. Module lists travel as
// one compact JSON array argument, passed as it is.
std::vector<std::string> probe_arguments(const HealthProbe& probe);

// This process's environment without the Python settings that could redirect the interpreter,
// with byte-code writing and network access of the usual model libraries turned off.
platform::Environment probe_environment();

// "exit code: N", or "signal: N" for a probe ended by a signal.
std::string exit_status_text(const platform::ExitStatus& status);

// Judges a probe that exited with status 0 by the stream its probe kind reads: standard error for
// Version, standard output for the others.
Status check_health_output(const AllowlistEntry& entry, std::string_view output, std::string_view error);

class HealthGate {
 public:
  explicit HealthGate(HealthGateTiming timing = {}) : timing_(timing) {}

  // One probe of one installed runtime: allowlisted, started, awaited, judged.
  Status run(const store::CatalogEntry& entry) const;

  const HealthGateTiming& timing() const { return timing_; }

 private:
  HealthGateTiming timing_;
};

}  // namespace qor::manager
