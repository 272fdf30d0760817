#pragma once
// The runtime manager beside the installed application: the desktop program never runs it (the
// broker does), but proves at start-up that the shipped copy is the build it was made with, so a
// missing or altered manager shows as a damaged installation before any runtime work starts.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qor::app::runtimes {

// Where the manager lies below the resource folder.
inline constexpr std::string_view kManagerRelativePath = "runtime-manager/qorruntime-manager";
inline constexpr std::uint64_t kMaxManagerBytes = 16777216;

inline constexpr std::string_view kManagerMissing =
    "AI Qor Studio's signed runtime manager is missing. Repair or reinstall the app.";
inline constexpr std::string_view kManagerRedirected =
    "AI Qor Studio's runtime manager is redirected or invalid. Repair or reinstall the app.";
inline constexpr std::string_view kManagerHashMismatch =
    "AI Qor Studio's runtime manager failed its signed build hash. Repair or reinstall the app.";
inline constexpr std::string_view kManagerElsewhere = "The runtime manager was already configured from another location.";

// Proves the file at path is the manager build whose SHA-256 is expected_sha256 (64 lowercase
// hexadecimal digits): a regular file of 1 to 16 MiB, not a link or mount point, hashed from the
// very file that was checked.
Status verify_runtime_manager(const std::filesystem::path& path, std::string_view expected_sha256);

// The process's manager location: set by the first successful resolution, never changed.
class RuntimeManagerLocation {
 public:
  explicit RuntimeManagerLocation(std::string expected_sha256) : expected_(std::move(expected_sha256)) {}

  // Verifies folder/runtime-manager/qorruntime-manager and records it; a later resolution must
  // name the same path.
  Status resolve_runtime_manager_path(const std::filesystem::path& folder);
  // The recorded location, or none while no resolution has succeeded.
  std::optional<std::filesystem::path> location() const;

 private:
  const std::string expected_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> location_;
};

}  // namespace qor::app::runtimes
