/*
 * Checks how the engine session credential is found, made and kept on disk. A token call returns
 * the cached value if there is one; otherwise it reuses a valid private file or writes a new one
 * in its place. Each test prepares the folder first, then asks a fresh SessionCredential, because
 * an instance that has already answered no longer looks at the disk. The file system is real, so
 * modes, owners, links and pipes are checked as the system reports them.
 */
#include "app/engine/session_credential.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace qor::app::engine {
namespace {
namespace fs = std::filesystem;

// New credentials are lowercase, so 64 uppercase digits coming back can only be the stored ones.
const std::string kUpper = std::string(32, 'A') + std::string(32, 'F');

bool is_new_credential(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// lstat reports on a link itself and not its target, and the mask drops the file type so that the
// result compares with plain octal modes.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The listing has no set order, so callers compare it with a single expected name; that also
// exposes a staging file left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

class SessionCredentialTest : public ::testing::Test {
 protected:
  // Nothing below the temporary folder exists until store, a test or the credential itself creates
  // it.
  fs::path folder() const { return tmp_ / "local" / "AI Qorvane Standalone"; }
  fs::path file() const { return folder() / kSessionCredentialFile; }
  // Plants a credential file before the call under test. The mode is set after writing, so the
  // process umask can't alter it.
  fs::path store(std::string_view bytes, mode_t mode = 0600) const {
    fs::create_directories(folder());
    // This spells out the same path as file() and has to change along with it, or the tests would
    // plant a file that is never read.
    auto p = tmp_.write("local/AI Qorvane Standalone/engine-session-token", bytes);
    ::chmod(p.c_str(), mode);
    return p;
  }

  test::TempDir tmp_;
};

TEST_F(SessionCredentialTest, CreatesAPrivateLowercaseCredentialAndCachesIt) {
  SessionCredential credential(folder());
  auto first = credential.token();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(is_new_credential(*first)) << *first;
  EXPECT_EQ(test::read_file(file()), *first);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{kSessionCredentialFile});

  // The cache answers later calls without the disk.
  fs::remove(file());
  EXPECT_EQ(*credential.token(), *first);

  // Another process (a new instance) makes and keeps its own once the file is gone.
  SessionCredential later(folder());
  auto second = later.token();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  SessionCredential again(folder());
  // A third instance reads what the second one stored, so the value survives on disk and not just
  // in memory.
  EXPECT_EQ(*again.token(), *second);
}

TEST_F(SessionCredentialTest, ReusesAValidPrivateCredentialAsStoredAndSecuresItsFolder) {
  // The line ending is ignored when the file is read, so these 66 bytes still give a token of 64
  // digits.
  store(kUpper + "\r\n");
  ::chmod(folder().c_str(), 0755);
  SessionCredential credential(folder());
  auto token = credential.token();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, kUpper);
  EXPECT_EQ(test::read_file(file()), kUpper + "\r\n");  // not rewritten
  EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(SessionCredentialTest, ReplacesAnythingElseSilently) {
  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
  };
  // Each row breaks one rule. The 129-byte row is 64 good digits and 65 blanks, which trimming
  // alone would accept, so the size must be judged on the raw bytes. The two mode rows hold good
  // digits and fail only for who may read them.
  const Case cases[] = {
      {"63 digits", std::string(63, 'a'), 0600},
      {"65 digits", std::string(65, 'a'), 0600},
      {"a non-hex digit", std::string(63, 'a') + "g", 0600},
      {"129 bytes", std::string(64, 'a') + std::string(65, ' '), 0600},
      {"readable by others", std::string(64, 'a'), 0644},
      {"readable by the group", std::string(64, 'a'), 0640},
      {"not UTF-8", std::string(64, 'a') + "\xff", 0600},
  };
  for (const Case& c : cases) {
    store(c.bytes, c.mode);
    // Each round needs a new instance, since the last one would answer from its cache and never
    // see the file just stored.
    SessionCredential credential(folder());
    auto token = credential.token();
    ASSERT_TRUE(token) << c.what << ": " << token.error().message;
    EXPECT_TRUE(is_new_credential(*token)) << c.what;
    EXPECT_EQ(test::read_file(file()), *token) << c.what;
    EXPECT_EQ(mode_of(file()), 0600u) << c.what;
  }
}

TEST_F(SessionCredentialTest, ReplacesACredentialOfAnotherUser) {
  // Giving a file to another user takes root rights, so other runs skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  auto p = store(std::string(64, 'b'));
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  SessionCredential credential(folder());
  auto token = credential.token();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_NE(*token, std::string(64, 'b'));
  struct stat st{};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(test::read_file(file()), *token);
}

TEST_F(SessionCredentialTest, ALinkIsReplacedNotFollowed) {
  // The target is a valid private credential, so following the link would succeed and return its
  // digits.
  auto target = tmp_.write("elsewhere", std::string(64, 'c'));
  ::chmod(target.c_str(), 0600);
  fs::create_directories(folder());
  fs::create_symlink(target, file());
  SessionCredential credential(folder());
  auto token = credential.token();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_NE(*token, std::string(64, 'c'));
  EXPECT_FALSE(fs::is_symlink(file()));
  // Writing through the link would have changed the target, so its old bytes show that the link
  // itself was replaced.
  EXPECT_EQ(test::read_file(target), std::string(64, 'c'));
}

TEST_F(SessionCredentialTest, AFifoIsReplacedWithoutBlocking) {
  fs::create_directories(folder());
  // A plain open for reading waits until a writer appears, and none does here, so a blocking open
  // would hang the test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  SessionCredential credential(folder());
  auto token = credential.token();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
}

TEST_F(SessionCredentialTest, AFolderInPlaceFailsAndLeavesNoStaging) {
  // This makes a folder at the credential's own path, and a file can't be renamed over it.
  fs::create_directories(file());
  SessionCredential credential(folder());
  auto token = credential.token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "The engine session credential path is unexpectedly a directory.");
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{kSessionCredentialFile});
}

TEST_F(SessionCredentialTest, ARedirectedFolderIsRefused) {
  fs::create_directories(tmp_ / "real");
  fs::create_directories(folder().parent_path());
  fs::create_directory_symlink(tmp_ / "real", folder());
  SessionCredential credential(folder());
  auto token = credential.token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "The engine session folder is redirected or unsafe.");
  // An empty target shows that the refusal came before anything was written through the link.
  EXPECT_TRUE(fs::is_empty(tmp_ / "real"));

  // A valid credential behind the link is not reused, and its folder's rights stay as they were.
  auto behind = tmp_.write("real/engine-session-token", std::string(64, 'd'));
  ::chmod(behind.c_str(), 0600);
  ::chmod((tmp_ / "real").c_str(), 0755);
  SessionCredential again(folder());
  auto refused = again.token();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The engine session folder is redirected or unsafe.");
  // A real folder would have been tightened to 0700, as an earlier test shows, so 0755 means the
  // link was refused first.
  EXPECT_EQ(mode_of(tmp_ / "real"), 0755u);
}

TEST_F(SessionCredentialTest, FailsWithoutALocalDataFolder) {
  SessionCredential credential(std::nullopt);
  auto token = credential.token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "Local application data is unavailable.");
}

TEST_F(SessionCredentialTest, ConcurrentFirstCallsShareOneCredential) {
  SessionCredential credential(folder());
  constexpr int kThreads = 16;
  // The slots exist before the threads start and each thread writes only its own, so the vector
  // needs no lock; the joins make the results readable.
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto token = credential.token();
      // A failure stores its message, which then differs from the file and shows up in the
      // comparison.
      seen[static_cast<std::size_t>(i)] = token ? *token : token.error().message;
    });
  }
  for (auto& t : threads) t.join();
  std::string stored = test::read_file(file());
  EXPECT_TRUE(is_new_credential(stored));
  // If two threads had each made a credential, at least one would hold a value that the file
  // doesn't.
  for (const auto& s : seen) EXPECT_EQ(s, stored);
}

}  // namespace
}  // namespace qor::app::engine
