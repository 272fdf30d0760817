#pragma once
// The engine session credential: 64 hexadecimal characters that the engine demands in
// X-Qor-Session. Kept in the private file "engine-session-token" of the local data folder, reused
// across starts while it stays valid and ours, and cached for the life of the process so that
// every request and the engine this process launches share one value.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qor::app::engine {

inline constexpr const char* kSessionCredentialFile = "engine-session-token";

class SessionCredential {
 public:
  // local_app_data: the folder that holds the file; unset when the user's data home is unknown.
  explicit SessionCredential(std::optional<std::filesystem::path> local_app_data);
  SessionCredential(const SessionCredential&) = delete;
  SessionCredential& operator=(const SessionCredential&) = delete;

  // The credential, establishing it on the first call. Concurrent first calls wait for one
  // another, so they all get the one value that is in the file.
  Result<std::string> token();

 private:
  Result<std::string> establish();

  std::optional<std::filesystem::path> local_app_data_;
  std::mutex mutex_;
  std::optional<std::string> cache_;
};

// What a link or contact without a credential answers: as a credential without its folder.
inline constexpr std::string_view kNoSessionCredential = "Local application data is unavailable.";

}  // namespace qor::app::engine
