#pragma once
// One studio per data root and user. The first windowed start holds a lock file and listens on a
// socket beside it; a later start finds the lock held, asks the running one to bring its window
// back, and ends. Both files live in the user's private run folder for that data root.
#include <filesystem>
#include <functional>
#include <optional>

#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/files/file_lock.hpp"

namespace qor::app::shell {

// The running instance's side: holds the lock and the listening socket.
class InstanceServer {
 public:
  InstanceServer(platform::FileLock lock, platform::UniqueFd folder, platform::UniqueFd listener)
      : lock_(std::move(lock)), folder_(std::move(folder)), listener_(std::move(listener)) {}

  // Non-blocking; becomes readable when a later start knocks.
  int listen_fd() const { return listener_.get(); }

  // Takes one waiting connection. When it comes from this user and asks for activation, calls
  // on_activate and acknowledges; anything else is dropped. Blocks at most about a second.
  void accept_activation(const std::function<void()>& on_activate);

 private:
  platform::FileLock lock_;
  platform::UniqueFd folder_;
  platform::UniqueFd listener_;
};

// Claims the instance for run_dir (created owner-only when missing). No server: another instance
// holds it and has been asked to show its window; this process should end with status 0.
Result<std::optional<InstanceServer>> claim_single_instance(const std::filesystem::path& run_dir);

}  // namespace qor::app::shell
