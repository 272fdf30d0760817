#pragma once
// A small tmpfs mounted inside this test process's own mount namespace, so no mount ever reaches
// the machine. Unavailable (skipped) without the right to create namespaces. Folders opened before
// the namespace exists do not see its mounts: call available() before opening any.
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>

namespace qor::test {

// Moves this process, once, into a mount namespace of its own whose mounts propagate nowhere: a
// mount made afterwards (by the process or its children) never reaches the machine and ends with
// the process. False when the process may not (no right, or other threads already run).
inline bool enter_private_mount_namespace() {
  static const bool own_namespace = [] {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return own_namespace;
}

class PrivateTmpfs {
 public:
  static bool available() { return enter_private_mount_namespace(); }

  explicit PrivateTmpfs(std::filesystem::path at) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    mounted_ = available() && ::mount("qor-test", at_.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
  }
  ~PrivateTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace qor::test
