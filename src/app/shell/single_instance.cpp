/*
 * Lets one process per run folder serve, and makes later starts activate it. A file lock in the
 * folder decides the role: the holder replaces the socket and listens, while the others connect,
 * send the activation line and wait for the acknowledgement. Both ends compare the peer's user id
 * with their own before exchanging text. The lock must be taken before the socket is touched,
 * since removing the old socket relies on nobody else serving it.
 */
#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::app::shell {
namespace {

constexpr const char* kLockName = "qorvane.lock";
constexpr const char* kSocketName = "qorvane.sock";
constexpr std::string_view kActivate = "activate\n";
constexpr std::string_view kAcknowledged = "ok\n";
// How long a later start waits for the running one to listen and answer.
constexpr auto kHandOverDeadline = std::chrono::seconds(15);

std::string errno_text(int err) { return std::strerror(err); }

// Reaches the socket through the open folder, so the path's length never matters.
Result<sockaddr_un> socket_address(int folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + kSocketName;
  // With descriptor 7 the path is /proc/self/fd/7/qorvane.sock, 28 characters plus the terminating
  // zero. Equality is refused too, to keep room for that zero. The folder descriptor must stay
  // open until bind or connect has used the address.
  if (path.size() >= sizeof(address.sun_path)) return fail("The instance socket path is too long.");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Result<platform::UniqueFd> open_run_dir(const std::filesystem::path& run_dir) {
  std::error_code ec;
  // The error code is not examined because opening the parent just below fails with a better
  // message if it is still missing. Only the last folder is requested with mode 0700.
  std::filesystem::create_directories(run_dir.parent_path(), ec);
  auto parent = platform::open_dir(run_dir.parent_path());
  if (!parent) return fail("Could not open the folder " + run_dir.parent_path().string() + ": " + parent.error().message);
  auto folder = platform::make_dir_at(parent->get(), run_dir.filename().string(), 0700);
  if (!folder) return fail("Could not prepare the folder " + run_dir.string() + ": " + folder.error().message);
  return std::move(folder).value();
}

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // The time left is recomputed on each pass, so interrupted polls cannot stretch the wait. The
    // cast truncates, so less than a millisecond left already counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads until a line feed, at most limit bytes, until the deadline.
std::string read_line(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buffer[64];
  while (line.size() < limit && line.find('\n') == std::string::npos) {
    if (!wait_for(fd, POLLIN, deadline)) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed. Whatever arrived so far is returned, and callers detect a cut or
    // late line by comparing it with the exact expected text.
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

bool write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which by default
    // ends the process; with it, send fails and the function returns false.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, std::chrono::steady_clock::now() + std::chrono::seconds(1))) return false;
      continue;
    }
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<InstanceServer> listen_here(platform::FileLock lock, platform::UniqueFd folder) {
  // A socket left by an instance that crashed is stale: the lock proves nobody serves it.
  if (::unlinkat(folder.get(), kSocketName, 0) != 0 && errno != ENOENT) {
    return fail("Could not remove the stale instance socket: " + errno_text(errno));
  }
  QOR_TRY(sockaddr_un address, socket_address(folder.get()));
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail("Could not create the instance socket: " + errno_text(errno));
  // Bind creates the socket file with the mask applied, so group and others get no access from the
  // first moment. The mask belongs to the whole process, so it is restored straight after bind,
  // with bind's errno saved first.
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return fail("Could not bind the instance socket: " + errno_text(bind_errno));
  if (::listen(listener.get(), 8) != 0) return fail("Could not listen on the instance socket: " + errno_text(errno));
  // The lock moves into the server together with the socket, so the claim is not given up when
  // this function returns.
  return InstanceServer(std::move(lock), std::move(folder), std::move(listener));
}

Status hand_over(int folder) {
  QOR_TRY(sockaddr_un address, socket_address(folder));
  auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
  while (true) {
    // Each attempt uses a fresh socket, because the state of a socket after a failed connect is
    // not portable to rely on.
    platform::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer) return fail("Could not create the instance socket: " + errno_text(errno));
    if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        return fail("The running instance belongs to another user.");
      }
      if (!write_text(peer.get(), kActivate)) return fail("The running instance did not answer.");
      // One deadline covers the connection attempts and the reply: if connecting took 12 seconds,
      // about 3 remain for the answer.
      if (read_line(peer.get(), 16, deadline) != kAcknowledged) return fail("The running instance did not answer.");
      return {};
    }
    // The running instance may still be starting: it holds the lock before it listens.
    int err = errno;
    // ENOENT means no socket file exists yet, and ECONNREFUSED that a file exists but nobody
    // listens on it, as with one left by a crash. Both can pass while the lock holder starts, so
    // they are retried; errors outside this list end the attempt at once.
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN) {
      return fail("Could not reach the running instance: " + errno_text(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("The running instance did not answer.");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

void InstanceServer::accept_activation(const std::function<void()>& on_activate) {
  // The listener does not block, so a call with no connection pending simply returns.
  platform::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;
  // Reading happens in the calling thread, so a peer that connects and stays silent can hold it
  // for about a second at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (read_line(peer.get(), kActivate.size(), deadline) != kActivate) return;
  // The callback runs before the acknowledgement, so the later start reports success only after
  // activation has returned. A failed write is ignored because the activation has already
  // happened.
  on_activate();
  (void)write_text(peer.get(), kAcknowledged);
}

Result<std::optional<InstanceServer>> claim_single_instance(const std::filesystem::path& run_dir) {
  QOR_TRY(platform::UniqueFd folder, open_run_dir(run_dir));
  auto lock_file = platform::open_lock_file_at(folder.get(), kLockName);
  if (!lock_file) return fail("Could not open the instance lock: " + lock_file.error().message);
  auto lock = platform::FileLock::try_acquire(lock_file->fd);
  if (!lock) return fail("Could not lock the instance lock: " + lock.error().message);
  // An empty inner value means another process holds the lock, which is not an error. The caller
  // gets a server when it is the first instance, an empty optional when the running one
  // acknowledged, and a failure when neither could be established.
  if (*lock) {
    QOR_TRY(InstanceServer server, listen_here(std::move(**lock), std::move(folder)));
    return std::optional<InstanceServer>(std::move(server));
  }
  QOR_CHECK(hand_over(folder.get()));
  return std::optional<InstanceServer>();
}

}  // namespace qor::app::shell
