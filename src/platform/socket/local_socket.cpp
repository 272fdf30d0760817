/*
 * Serves and reaches Unix stream sockets by path. bind() opens the parent folder, takes the lock,
 * clears a leftover socket, binds, notes which file it made, sets access and only then listens;
 * the destructor uses that note to take back the name. Both bind() and connect_local_socket()
 * build their address through address_in(). The remaining functions work on bare descriptors:
 * after a nullopt from receive_some() or send_some(), a caller can use wait_for_io() before trying
 * again.
 */
#include "platform/socket/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/files/dirs.hpp"
#include "platform/files/file_lock.hpp"

namespace qor::platform {
namespace {

constexpr int kBacklog = 16;

// The address of name inside an open folder. Going through the folder's descriptor keeps the
// address short whatever the folder's path, and binds in the folder that was opened.
Result<sockaddr_un> address_in(int dir, std::string_view name, socklen_t& length) {
  const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + std::string(name);
  sockaddr_un address{};
  // The terminating zero must fit too. With 108 bytes in sun_path, the path may have 107
  // characters; the prefix "/proc/self/fd/7/" takes 16 of them and leaves 91 for the name.
  if (path.size() >= sizeof address.sun_path) return fail(os_error(ENAMETOOLONG));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

// Clears the name for a new socket: a socket left by an earlier server goes; anything else stays
// and is refused.
Status remove_stale_socket(int dir, const std::string& name) {
  struct stat st {};
  // A symbolic link is judged as itself, not as its target, so a link to a socket is refused below
  // as something else.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(last_os_error());
  }
  if (!S_ISSOCK(st.st_mode)) return fail(os_error(EEXIST, "something other than a socket is at " + name));
  // A name that vanished since the look above is as good as one removed here.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(last_os_error());
  return {};
}

}  // namespace

Result<LocalSocketListener> LocalSocketListener::bind(const std::filesystem::path& path, const SocketAccess& access) {
  QOR_TRY(ParentDir parent, open_parent_creating(path));
  // From here an early return runs the destructor, which removes the name only if it matches dev_
  // and ino_; until those are set below, they are 0.
  LocalSocketListener listener;
  listener.dir_ = std::move(parent.fd);
  listener.name_ = parent.name;
  const int dir = listener.dir_.get();

  QOR_TRY(OpenFile lock_file, open_lock_file_at(dir, listener.name_ + ".lock"));
  QOR_TRY(listener.lock_, FileLock::try_acquire(lock_file.fd));
  if (!listener.lock_) return fail(os_error(EWOULDBLOCK, "another process serves " + path.string()));

  // Must follow the lock: without it, the socket found here could belong to a server that is still
  // running, and its name would be taken away.
  QOR_CHECK(remove_stale_socket(dir, listener.name_));
  listener.socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.socket_) return fail(last_os_error());
  socklen_t length = 0;
  QOR_TRY(sockaddr_un address, address_in(dir, listener.name_, length));
  if (::bind(listener.socket_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return fail(last_os_error());
  }
  struct stat st {};
  if (::fstatat(dir, listener.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
  // Device and inode together identify the file just bound, so the destructor can tell it from
  // another one put at the same name later.
  listener.dev_ = st.st_dev;
  listener.ino_ = st.st_ino;
  // Nobody can connect before listen(): the file gets its access first.
  if (::fchownat(dir, listener.name_.c_str(), access.owner, access.group, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(dir, listener.name_.c_str(), access.mode, 0) != 0) {
    return fail(last_os_error());
  }
  if (::listen(listener.socket_.get(), kBacklog) != 0) return fail(last_os_error());
  return listener;
}

// The body runs before the members are destroyed, so lock_ is still held while the name is checked
// and removed, and no other server that takes the lock can bind in between.
LocalSocketListener::~LocalSocketListener() {
  if (!dir_ || !socket_) return;
  struct stat st {};
  if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlinkat(dir_.get(), name_.c_str(), 0);
  }
}

Result<std::optional<UniqueFd>> LocalSocketListener::accept() const {
  while (true) {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are asked for again.
    UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client) return std::optional<UniqueFd>(std::move(client));
    switch (errno) {
      // This continue belongs to the while loop: an interrupted accept is tried again.
      case EINTR: continue;
      case EAGAIN:
      case ECONNABORTED: return std::optional<UniqueFd>();
      default: return fail(last_os_error());
    }
  }
}

Result<UniqueFd> connect_local_socket(const std::filesystem::path& path) {
  QOR_TRY(ParentDir parent, open_parent(path));
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(last_os_error());
  socklen_t length = 0;
  // The address leads through the number of parent.fd, so parent must stay open until connect()
  // has returned.
  QOR_TRY(sockaddr_un address, address_in(parent.fd.get(), parent.name, length));
  // A blocking connect waits while the server's backlog is full, and a signal may interrupt that
  // wait.
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  return socket;
}

Result<PeerCredentials> peer_credentials(int socket) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return fail(last_os_error());
  PeerCredentials peer{cred.pid, cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(16);
  while (true) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // The answer says how much room the groups need.
    if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size()) return fail(last_os_error());
    // The check above lets only a larger size through, so each round grows. A peer with 40 groups
    // fails at 16, the kernel answers 160 bytes, and the next try has room for 40.
    groups.resize(bytes / sizeof(gid_t));
  }
  peer.groups = std::move(groups);
  return peer;
}

Result<bool> wait_for_io(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  // A timeout of 0 only looks, and a negative one waits without limit.
  const int n = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  if (n < 0) {
    // A signal ends the wait early and also gives false, so false does not prove that the whole
    // timeout has passed.
    if (errno == EINTR) return false;
    return fail(last_os_error());
  }
  return n > 0;
}

Result<std::optional<std::size_t>> receive_some(int fd, std::span<char> buffer) {
  while (true) {
    // The flag keeps this one call from waiting even on a blocking descriptor, such as one from
    // connect_local_socket().
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::size_t>();
    return fail(last_os_error());
  }
}

Result<std::optional<std::size_t>> send_some(int fd, std::string_view bytes) {
  while (true) {
    // The socket may take only part of bytes; the caller sends the rest from the returned count
    // on.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::size_t>();
    return fail(last_os_error());
  }
}

}  // namespace qor::platform
