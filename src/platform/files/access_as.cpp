#include "platform/files/access_as.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace qor::platform {
namespace {

int open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Runs on a thread of its own. The raw system calls change this thread alone (the C library's
// wrappers would change every thread of the process).
int open_as(const std::filesystem::path& path, const PeerCredentials& user) {
  if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0) return errno;
  ::syscall(SYS_setfsgid, user.gid);
  ::syscall(SYS_setfsuid, user.uid);
  // Both calls answer with the previous identity, never with an error: ask again to be sure.
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) != user.gid ||
      static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) != user.uid) {
    return EPERM;
  }
  return open_for_reading(path);
}

}  // namespace

Status check_readable_as(const std::filesystem::path& path, const PeerCredentials& user) {
  if (user.uid == 0) return {};
  const uid_t self = ::geteuid();
  int err = 0;
  if (user.uid == self) {
    err = open_for_reading(path);
  } else if (self != 0) {
    err = EPERM;
  } else {
    try {
      std::thread judge([&] { err = open_as(path, user); });
      judge.join();
    } catch (const std::system_error& e) {
      err = e.code().value() ? e.code().value() : EAGAIN;
    }
  }
  if (err != 0) return fail(os_error(err));
  return {};
}

}  // namespace qor::platform
