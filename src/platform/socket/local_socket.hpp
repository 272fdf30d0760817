#pragma once
// Unix stream sockets on a path. The serving side binds once, guarded by a lock file beside the
// socket so that a second server fails instead of taking the name over, and gives the socket file
// its owner, group and mode before it listens, so nobody else can connect in between. Both sides
// learn who the other is from the kernel (SO_PEERCRED), never from what it sends.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/os_error.hpp"
#include "platform/socket/peer_credentials.hpp"

namespace qor::platform {

// Who the socket file lets connect: its owner, its group and its mode (0600, 0660).
struct SocketAccess {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0600;
};

class LocalSocketListener {
 public:
  // Creates the missing folders above path, then takes the lock file "<name>.lock" beside it
  // without waiting (a lock another process holds is EWOULDBLOCK, saying that it serves the
  // socket); removes a socket an earlier server left at the name (anything but a socket there is
  // EEXIST); binds, applies access and listens. Accepting never blocks.
  static Result<LocalSocketListener> bind(const std::filesystem::path& path, const SocketAccess& access);

  LocalSocketListener(LocalSocketListener&&) noexcept = default;
  LocalSocketListener& operator=(LocalSocketListener&&) noexcept = default;
  // Removes the socket's name while it is still this listener's, then gives the lock back.
  ~LocalSocketListener();

  int fd() const { return socket_.get(); }

  // A waiting connection (non-blocking, close-on-exec), or nullopt when none is waiting, also when
  // a client gave up before it was taken.
  Result<std::optional<UniqueFd>> accept() const;

 private:
  LocalSocketListener() = default;
  UniqueFd dir_;
  std::string name_;
  std::optional<FileLock> lock_;
  UniqueFd socket_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Connects to the socket at path; the connection blocks like any descriptor.
Result<UniqueFd> connect_local_socket(const std::filesystem::path& path);

// The credentials of the process at the other end of a connected socket, with its supplementary
// groups.
Result<PeerCredentials> peer_credentials(int socket);

// Waits up to timeout until fd is ready for events (POLLIN, POLLOUT); false when the time ran
// out. A hang-up or an error counts as ready: the next call on fd reports it.
Result<bool> wait_for_io(int fd, short events, std::chrono::milliseconds timeout);

// One receive without waiting: the bytes read (0 when the peer has ended the stream), or nullopt
// when nothing has arrived yet.
Result<std::optional<std::size_t>> receive_some(int fd, std::span<char> buffer);

// One send without waiting and without SIGPIPE: the bytes taken, or nullopt when the socket has
// no room. A peer that has gone is EPIPE or ECONNRESET.
Result<std::optional<std::size_t>> send_some(int fd, std::string_view bytes);

}  // namespace qor::platform
