// Local sockets: one server per socket path, the socket file's access set before anyone can
// connect, peers known by their kernel credentials; the service manager's notify datagrams; and
// judging a path by another user's rights.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/access_as.hpp"
#include "platform/service/service_notify.hpp"
#include "platform/socket/local_socket.hpp"
#include "support/forked_child.hpp"
#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

// Owner-only access for the current user, so binding with it needs no privileges.
SocketAccess own_access() { return {::geteuid(), ::getegid(), 0600}; }

// Takes the connection a client just made.
UniqueFd accept_one(const LocalSocketListener& listener) {
  // Up to 2000 tries with a wait of at most 10 ms each, so a missing client fails the test after
  // about 20 seconds instead of hanging it.
  for (int i = 0; i < 2000; ++i) {
    auto client = listener.accept();
    // The result has two layers: a failed outer value is an error, while a successful one holding
    // nothing means no client is waiting yet.
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    if (!client) return {};
    if (*client) return std::move(**client);
    (void)wait_for_io(listener.fd(), 0x001 /* POLLIN */, std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no connection arrived";
  return {};
}

TEST(LocalSocket, OneServerHoldsThePathAndItsFileHasItsAccessBeforeAnyoneConnects) {
  test::TempDir dir;
  // The run folder does not exist yet, so bind has to create it.
  const fs::path path = dir / "run" / "broker.sock";
  {
    // Mode 0660 is asked for and checked exactly below. A umask such as 022 would turn it into
    // 0640 if it were left to apply.
    auto listener = LocalSocketListener::bind(path, {::geteuid(), ::getegid(), 0660});
    ASSERT_TRUE(listener) << listener.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    auto second = LocalSocketListener::bind(path, own_access());
    ASSERT_FALSE(second);
    // A live server is told apart from a leftover file by this code; the refused attempt must not
    // remove the first server's socket on its way out.
    EXPECT_EQ(second.error().code, EWOULDBLOCK);
    EXPECT_EQ(second.error().message, "another process serves " + path.string());
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));  // the first server's socket stays
  }
  // The name goes with the server that made it, and the next server binds again.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // The temporary listener is gone at the end of this statement. It can bind because the earlier
  // scope released both the name and the claim on it.
  EXPECT_TRUE(LocalSocketListener::bind(path, own_access()));
}

TEST(LocalSocket, AStaleSocketIsReplacedAndAnythingElseAtTheNameIsRefused) {
  test::TempDir dir;
  const fs::path path = dir / "broker.sock";
  {
    // A server that died leaves its socket file behind.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    // Bound by hand instead of through LocalSocketListener, because closing a plain socket does
    // not unlink its file. That leaves what a killed server would leave.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  auto listener = LocalSocketListener::bind(path, own_access());
  ASSERT_TRUE(listener) << listener.error().message;
  // Connecting shows that the name now leads to the new listener, not to the dead socket.
  EXPECT_TRUE(connect_local_socket(path));

  const fs::path file = dir.write("plain.sock", "data");
  auto refused = LocalSocketListener::bind(file, own_access());
  ASSERT_FALSE(refused);
  // Only a stale socket may be replaced. A regular file gives EEXIST, and its content must survive
  // the attempt.
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(test::read_file(file), "data");
}

TEST(LocalSocket, AFolderPathLongerThanASocketAddressStillBinds) {
  test::TempDir dir;
  // Each component is below the usual 255-byte limit for a name, but 90 + 60 characters already
  // exceed the 108 bytes of sun_path on Linux. Both binding and connecting must therefore avoid
  // putting the whole path in the address.
  const fs::path folder = dir / std::string(90, 'f') / std::string(60, 'g');
  const fs::path path = folder / "broker.sock";
  ASSERT_GT(path.string().size(), sizeof(sockaddr_un{}.sun_path));
  auto listener = LocalSocketListener::bind(path, own_access());
  ASSERT_TRUE(listener) << listener.error().message;
  auto client = connect_local_socket(path);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_TRUE(accept_one(*listener));
}

TEST(LocalSocket, PeersAreKnownByTheirCredentialsAndAGonePeerIsAnErrorNotASignal) {
  test::TempDir dir;
  auto listener = LocalSocketListener::bind(dir / "s", own_access());
  ASSERT_TRUE(listener);
  auto client = connect_local_socket(dir / "s");
  ASSERT_TRUE(client);
  UniqueFd served = accept_one(*listener);
  auto peer = peer_credentials(served.get());
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->gid, ::getegid());
  // The first getgroups call only returns the count. The second fills the buffer, and the vector
  // is resized to the number really written.
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  EXPECT_EQ(peer->groups, groups);

  char byte = 0;
  // Nothing has been sent yet, so the read must return an empty optional at once instead of
  // blocking. The fallback of 9 keeps an error from passing as that answer.
  EXPECT_EQ(receive_some(served.get(), {&byte, 1}).value_or(std::optional<std::size_t>(9)), std::nullopt);
  client->reset();
  // Once the peer has closed, zero bytes mean end of stream, distinct from the empty optional for
  // no data yet. The fallback is swapped accordingly.
  EXPECT_EQ(receive_some(served.get(), {&byte, 1}).value_or(std::nullopt), std::optional<std::size_t>(0));
  // Writing to a closed peer raises SIGPIPE by default, which would end the test program here. The
  // call has to return an error instead.
  auto sent = send_some(served.get(), "x");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().code == EPIPE || sent.error().code == ECONNRESET) << sent.error().message;
}

// Connects as user 4242 (with the given supplementary groups) from a child; "connected" or the
// error, and the groups the server saw.
std::string connect_as_other_user(const fs::path& path, std::vector<gid_t> groups) {
  // Giving up root cannot be undone, so it happens in a child and the test process keeps its
  // identity.
  return test::run_in_child([&]() -> std::string {
           // The order matters: setuid comes last because the process needs root to change its
           // groups and group id.
           if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) {
             return "could not become user 4242";
           }
           auto client = connect_local_socket(path);
           return client ? "connected" : client.error().message;
         })
      .output;
}

TEST(LocalSocket, TheSocketFileLetsOnlyItsPrincipalConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: connecting as other users";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path path = dir / "s";
  // User 4242 is neither the owner nor in the owning group by default, so only supplementary group
  // 4243 can let it in. The folder was set to 0755 above so that the socket's mode decides, not
  // the path to it.
  auto listener = LocalSocketListener::bind(path, {0, 4243, 0660});
  ASSERT_TRUE(listener);
  EXPECT_EQ(connect_as_other_user(path, {}), std::strerror(EACCES));
  EXPECT_EQ(connect_as_other_user(path, {4243}), "connected");
  // The refused attempt never reached the listener's queue, so the connection taken here is the
  // second one.
  UniqueFd served = accept_one(*listener);
  auto peer = peer_credentials(served.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, 4242u);
  EXPECT_TRUE(peer->in_group(4243));
  EXPECT_FALSE(peer->in_group(4244));
}

TEST(ServiceNotify, StatesGoAsOneDatagramToTheNamedSocketWhichChildrenNeverSee) {
  ::unsetenv("NOTIFY_SOCKET");
  auto missing = ServiceNotifier::from_environment();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "NOTIFY_SOCKET is not set");

  test::TempDir dir;
  const fs::path path = dir / "notify";
  // A leading @ is the usual spelling of an abstract socket name, which has no file. The pid keeps
  // test runs going on at the same time apart.
  const std::string abstract = "@qor-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {path.string(), abstract}) {
    UniqueFd receiver(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un bound{};
    bound.sun_family = AF_UNIX;
    std::memcpy(bound.sun_path, address.data(), address.size());
    // An abstract name is exactly as long as the address length says, so a counted extra zero byte
    // would make it a different name. The @ itself becomes the leading zero byte.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (address.front() == '@') {
      bound.sun_path[0] = '\0';
    } else {
      // A file-system path counts its terminating zero, which the zero-initialized address already
      // holds.
      ++length;
    }
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&bound), length), 0) << address;
    ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
    auto notifier = ServiceNotifier::from_environment();
    ASSERT_TRUE(notifier) << notifier.error().message;
    // Reading the address also removes the variable, so programs started later do not inherit it.
    // The loop sets it again for each address.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    ASSERT_TRUE(notifier->notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000"));
    char buffer[256];
    // One recv on a datagram socket returns one message, so finding both lines here shows they
    // were sent together.
    const ssize_t n = ::recv(receiver.get(), buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000");
  }
}

TEST(AccessAs, APathIsJudgedByTheUsersOwnRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: taking another user's file-system identity";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Creates a file owned by root with the given group and exact mode; chmod makes the mode
  // independent of the umask.
  auto made = [&](const char* name, mode_t mode, gid_t group) {
    const fs::path p = dir.write(name, "bytes");
    EXPECT_EQ(::chown(p.c_str(), 0, group), 0);
    ::chmod(p.c_str(), mode);
    return p;
  };
  const fs::path secret = made("secret", 0600, 0);
  const fs::path shared = made("shared", 0644, 0);
  const fs::path team = made("team", 0640, 4243);
  const PeerCredentials user{1, 4242, 4242, {}};
  // Differs from user only in the supplementary group, so the team file with mode 0640 separates
  // the two: EACCES for user, readable for member.
  const PeerCredentials member{1, 4242, 4242, {4243}};
  struct Case {
    fs::path path;
    PeerCredentials who;
    int expected;  // errno, 0 for readable
  };
  // A missing file must give ENOENT rather than a refusal, and uid 0 reads even the 0600 file.
  for (const Case& c : {Case{secret, user, EACCES}, Case{shared, user, 0}, Case{team, user, EACCES},
                        Case{team, member, 0}, Case{dir / "missing", user, ENOENT},
                        Case{secret, PeerCredentials{1, 0, 0, {}}, 0}}) {
    auto readable = check_readable_as(c.path, c.who);
    EXPECT_EQ(readable ? 0 : readable.error().code, c.expected) << c.path << " as " << c.who.uid;
  }
  // This thread keeps its own identity.
  UniqueFd own(::open(secret.c_str(), O_RDONLY | O_CLOEXEC));
  // The file is readable by root alone, so this open fails if one of the checks left the thread
  // with another user's identity.
  EXPECT_TRUE(own);
}

}  // namespace
}  // namespace qor::platform
