// The qor-runtime-broker program as a user and systemd meet it: its command line, a console broker
// on a fresh portable root with the development volume staged, the notify service's start and
// stop, the volume's proof at start, and (as root, in a mount namespace of the test's own) the
// read-only loop mount the broker makes and finds again at its next start.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/client_connection.hpp"
#include "broker/protocol/frame.hpp"
#include "broker/protocol/manager_request.hpp"
#include "core/hex.hpp"
#include "core/json_writer.hpp"
#include "memory_stream.hpp"
#include "platform/process/bounded_run.hpp"
#include "platform/process/process.hpp"
#include "platform/socket/local_socket.hpp"
#include "support/portable_root.hpp"
#include "support/process_helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/volume_images.hpp"

namespace qor::broker {
namespace {

using test::attach_unavailable;
using test::binary_dir;
using test::BrokerProcess;
using test::PortableRoot;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sends one request and reads every frame until the broker closes the connection; nothing when
// nobody listens.
std::vector<std::string> round_trip(const fs::path& socket, std::string_view body) {
  auto fd = platform::connect_local_socket(socket);
  if (!fd) return {};
  std::atomic<bool> never{false};
  ClientConnection connection(std::move(*fd), never);
  EXPECT_TRUE(write_broker_frame(connection, body, kMaxBrokerFrameBytes));
  std::vector<std::string> frames;
  while (auto frame = read_broker_frame(connection, kMaxBrokerFrameBytes)) frames.push_back(std::move(*frame));
  return frames;
}

// Waits until the broker answers, asking with a cancellation that stops nothing.
bool serving(const fs::path& socket) {
  const std::string probe =
      R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":"probe","action":{"type":"cancelOperation","targetRequestId":"probe"}})";
  const auto deadline = Clock::now() + test::kPatience;
  while (Clock::now() < deadline) {
    if (round_trip(socket, probe).size() == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string request_text(std::string_view id, std::string_view action) {
  return R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":")" + std::string(id) +
         R"(","action":)" + std::string(action) + "}";
}

// The payloads of frames, each checked to answer id.
std::vector<json::Value> payloads_for(std::string_view id, const std::vector<std::string>& frames) {
  std::vector<json::Value> out;
  for (const std::string& frame : frames) {
    const json::Value message = test::parse_json(frame);
    EXPECT_EQ(*message.find("requestId"), json::Value(id)) << frame;
    out.push_back(*message.find("payload"));
  }
  return out;
}

std::size_t terminal_count(const std::vector<json::Value>& payloads) {
  std::size_t n = 0;
  for (const json::Value& p : payloads) {
    const std::string& type = *p.find("type")->if_string();
    n += type == "result" || type == "error";
  }
  return n;
}

TEST(BrokerProgram, ABadCommandLineExitsWithTwoAndSaysWhy) {
  PortableRoot root;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "The runtime-broker service requires --client-sid"},
      {{"--client-sid", "S-1-5-"}, "The runtime-broker client SID is invalid"},
      {{"--manager", "/x"}, "Only console diagnostics may override broker paths"},
      {{"--console", "--manager"}, "--manager requires a path"},
  };
  for (const auto& [args, text] : cases) {
    BrokerProcess broker(root, args);
    EXPECT_EQ(broker.exit_status(), (platform::ExitStatus{2, 0})) << text;
    EXPECT_EQ(broker.stderr_text(), text + "\n");
  }
}

TEST(BrokerProgram, AConsoleBrokerServesAFreshPortableRoot) {
  PortableRoot root;
  platform::Environment environment = platform::Environment::current();
  if (auto why = attach_unavailable(root, environment)) GTEST_SKIP() << *why;
  test::UnmountAll unmount(root.mount_folder());
  BrokerProcess broker(root, {"--console"}, std::nullopt, environment);
  ASSERT_TRUE(serving(root.socket())) << broker.stderr_text();

  EXPECT_EQ(round_trip(root.socket(), request_text("c1", R"({"type":"cancelOperation","targetRequestId":"nothing"})")),
            (std::vector<std::string>{
                R"({"format":"qor-runtime-broker-message","formatVersion":1,"requestId":"c1","payload":{"format":"qorruntime-manager-message","formatVersion":1,"result":{"ok":false,"targetRequestId":"nothing"},"type":"result"}})"}));

  EXPECT_TRUE(round_trip(root.socket(), request_text("i1", R"({"type":"install","Context":{}})")).empty());

  // The list ends with one terminal message, under its own id.
  const auto listed = payloads_for("l1", round_trip(root.socket(), request_text("l1", R"({"type":"list"})")));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(terminal_count(listed), 1u);
  const std::string last_type = *listed.back().find("type")->if_string();
  EXPECT_TRUE(last_type == "result" || last_type == "error") << last_type;

  BrokerProcess second(root, {"--console"}, std::nullopt, environment);
  EXPECT_EQ(second.exit_status(), (platform::ExitStatus{1, 0}));
  EXPECT_EQ(second.stderr_text(),
            "Could not create the runtime-broker pipe: another process serves " + root.socket().string() + "\n");
  // The line names the session (the third: after the probe and the cancellation), its process
  // and its uid.
  EXPECT_NE(broker.stderr_text().find("Runtime-broker client failed: session 3 of process " + std::to_string(::getpid()) +
                                      " (uid " + std::to_string(::geteuid()) +
                                      "): runtime-broker clients cannot supply Context\n"),
            std::string::npos)
      << broker.stderr_text();
}

// A datagram socket standing in for systemd's notify socket.
class NotifyListener {
 public:
  explicit NotifyListener(fs::path path) : path_(std::move(path)) {
    socket_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path_.string().size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  const fs::path& path() const { return path_; }

  // Reads messages until one holds the line; every message read is kept.
  bool wait_for_line(std::string_view line) {
    const auto deadline = Clock::now() + test::kPatience;
    while (Clock::now() < deadline) {
      if (!platform::wait_for_io(socket_.get(), 0x001 /* POLLIN */, std::chrono::milliseconds(100)).value_or(false)) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
      const std::string& text = messages.back();
      std::size_t at = 0;
      while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.substr(at, end - at) == line) return true;
        at = end + 1;
      }
    }
    return false;
  }

  std::vector<std::string> messages;

 private:
  fs::path path_;
  platform::UniqueFd socket_;
};

TEST(BrokerProgram, TheServiceReportsReadyAndStopsInOrderOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service attaches the runtime volume itself";
  PortableRoot root;
  platform::Environment environment = platform::Environment::current();
  if (auto why = attach_unavailable(root, environment)) GTEST_SKIP() << *why;
  test::UnmountAll unmount(root.mount_folder());
  test::TempDir short_dir;  // socket addresses are short
  NotifyListener notify(short_dir / "notify");
  // The root service keeps its checkpoint key through systemd-creds where the tool is: under a host
  // key of this test's own, never the machine's.
  environment.set("SYSTEMD_CREDENTIAL_SECRET", (short_dir / "credential.secret").native());
  BrokerProcess broker(root, {"--client-sid", "S-1-22-1-" + std::to_string(::geteuid())}, notify.path().string(),
                       environment);
  ASSERT_TRUE(notify.wait_for_line("READY=1")) << broker.stderr_text();
  if (::access("/usr/bin/systemd-creds", X_OK) == 0) {
    EXPECT_TRUE(test::read_file(root.dir.path() / "broker" / "checkpoint-key.dpapi").starts_with("QSP1S"));
    EXPECT_TRUE(fs::exists(short_dir / "credential.secret"));
  }
  EXPECT_EQ(notify.messages.front(), "EXTEND_TIMEOUT_USEC=30000000");
  EXPECT_TRUE(serving(root.socket()));  // ready means serving
  broker.signal(SIGTERM);
  EXPECT_TRUE(notify.wait_for_line("STOPPING=1"));
  EXPECT_EQ(broker.exit_status(), (platform::ExitStatus{0, 0})) << broker.stderr_text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.socket())));
}

TEST(BrokerProgram, AServiceWithoutTheServiceManagersSocketExitsWithOne) {
  PortableRoot root;
  BrokerProcess broker(root, {"--client-sid", "S-1-22-1-0"});
  EXPECT_EQ(broker.exit_status(), (platform::ExitStatus{1, 0}));
  EXPECT_EQ(broker.stderr_text(),
            "Could not connect the runtime broker to the service manager: NOTIFY_SOCKET is not set\n");
}

TEST(BrokerProgram, ARootBrokerMountsTheStagedVolumeOnceAndListsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounting the runtime volume image through a loop device";
  PortableRoot root;
  platform::Environment environment = platform::Environment::current();
  if (auto why = attach_unavailable(root, environment)) GTEST_SKIP() << *why;
  test::UnmountAll unmount(root.mount_folder());

  {
    BrokerProcess broker(root, {"--console"});
    ASSERT_TRUE(serving(root.socket())) << broker.stderr_text();
    const auto mounts = test::mounts_at(root.mount_folder());
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_TRUE(mounts[0].read_only()) << mounts[0].options;
    EXPECT_TRUE(mounts[0].source.starts_with("/dev/loop")) << mounts[0].source;
    EXPECT_TRUE(fs::is_directory(root.mount_folder() / "r" / "runtimes"));
    EXPECT_EQ(test::loops_of(root.image()).size(), 1u);

    const auto listed = payloads_for("l1", round_trip(root.socket(), request_text("l1", R"({"type":"list"})")));
    ASSERT_FALSE(listed.empty());
    ASSERT_EQ(*listed.back().find("type"), json::Value("result")) << json::to_compact(listed.back());
    const json::Value& catalog = *listed.back().find("result");
    EXPECT_EQ(*catalog.find("catalogComplete"), json::Value(true));
    EXPECT_EQ(catalog.find("runtimes")->if_array()->size(), 6u);
    EXPECT_EQ(*catalog.find("registryGeneration"), json::Value(std::uint64_t{1} << 32));

    const auto baseline =
        payloads_for("b1", round_trip(root.socket(), request_text("b1", R"({"type":"installBundledBaseline"})")));
    ASSERT_EQ(baseline.size(), 1u);
    EXPECT_EQ(*baseline[0].find("result")->find("fastPath"), json::Value("verifiedCheckpoint"));
    EXPECT_EQ(*baseline[0].find("result")->find("inventory"), catalog);
    // The start made the writable roots the checkpoint tracks, so nothing kept it memory-only.
    EXPECT_EQ(broker.stderr_text(), "");
  }

  // Stopped and started again, the broker finds its volume in place.
  BrokerProcess again(root, {"--console"});
  ASSERT_TRUE(serving(root.socket())) << again.stderr_text();
  EXPECT_EQ(test::mounts_at(root.mount_folder()).size(), 1u);
  EXPECT_EQ(test::loops_of(root.image()).size(), 1u);
}

TEST(BrokerProgram, AStagedManifestWithOneByteChangedStopsTheStartBeforeAnythingIsMounted) {
  PortableRoot root;
  platform::Environment environment = platform::Environment::current();
  if (auto why = attach_unavailable(root, environment)) GTEST_SKIP() << *why;
  test::UnmountAll unmount(root.mount_folder());
  const fs::path manifest = root.staged / "qor-system-runtime.volume.json";
  std::string text = test::read_file(manifest);
  text[text.size() / 2] ^= 1;
  fs::remove(manifest);
  root.dir.write(fs::relative(manifest, root.dir.path()).native(), text);

  BrokerProcess broker(root, {"--console"}, std::nullopt, environment);
  EXPECT_EQ(broker.exit_status(), (platform::ExitStatus{1, 0}));
  EXPECT_EQ(broker.stderr_text(),
            "Runtime broker startup failed: Runtime-volume file differs from the bundled release: "
            "qor-system-runtime.volume.json\n");
  EXPECT_FALSE(fs::exists(root.mount_folder()));
}

TEST(BrokerProgram, AStagedImageWithItsLastByteChangedFailsTheWholeImageHash) {
  PortableRoot root;
  platform::Environment environment = platform::Environment::current();
  if (auto why = attach_unavailable(root, environment)) GTEST_SKIP() << *why;
  test::UnmountAll unmount(root.mount_folder());
  {
    std::fstream image(root.image(), std::ios::in | std::ios::out | std::ios::binary);
    image.seekg(-1, std::ios::end);
    const char last = static_cast<char>(image.get());
    image.seekp(-1, std::ios::end);
    image.put(static_cast<char>(last ^ 1));
  }

  BrokerProcess broker(root, {"--console"}, std::nullopt, environment);
  EXPECT_EQ(broker.exit_status(), (platform::ExitStatus{1, 0}));
  EXPECT_EQ(broker.stderr_text(),
            "Runtime broker startup failed: Runtime VHDX hash does not match its signed manifest.\n");
}

// Flips the image's last byte: same size and name, another whole-image digest.
void change_last_byte(const fs::path& image) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(-1, std::ios::end);
  const char last = static_cast<char>(file.get());
  file.seekp(-1, std::ios::end);
  file.put(static_cast<char>(last ^ 1));
}

// Loop devices clear themselves once their mount is gone, a moment later.
bool no_loop_of(const fs::path& image) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!test::loops_of(image).empty()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(BrokerProgram, ARootStartThatRefusesAChangedImageTakesBackItsMountButKeepsOneThatStoodBefore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounting the runtime volume image through a loop device";
  PortableRoot root;
  platform::Environment environment = platform::Environment::current();
  if (auto why = attach_unavailable(root, environment)) GTEST_SKIP() << *why;
  test::UnmountAll unmount(root.mount_folder());
  const std::string refused = "Runtime broker startup failed: Runtime VHDX hash does not match its signed manifest.\n";

  // This start mounts the changed image, then refuses it: nothing of it stays attached.
  change_last_byte(root.image());
  {
    BrokerProcess broker(root, {"--console"});
    EXPECT_EQ(broker.exit_status(), (platform::ExitStatus{1, 0}));
    EXPECT_EQ(broker.stderr_text(), refused);
  }
  EXPECT_TRUE(test::mounts_at(root.mount_folder()).empty());
  EXPECT_TRUE(no_loop_of(root.image()));

  // A mount that stood before the start is the installer's or an earlier start's: it is kept.
  change_last_byte(root.image());
  {
    BrokerProcess broker(root, {"--console"});
    ASSERT_TRUE(serving(root.socket())) << broker.stderr_text();
  }
  ASSERT_EQ(test::mounts_at(root.mount_folder()).size(), 1u);
  change_last_byte(root.image());
  BrokerProcess again(root, {"--console"});
  EXPECT_EQ(again.exit_status(), (platform::ExitStatus{1, 0}));
  EXPECT_EQ(again.stderr_text(), refused);
  EXPECT_EQ(test::mounts_at(root.mount_folder()).size(), 1u);
  EXPECT_EQ(test::loops_of(root.image()).size(), 1u);
}

// A portable root as the installer leaves it: the volume staged and the writable runtime store
// made ready by the shipped manager's first list (which sets up its registry), once every change
// of staging lies two whole seconds back, the margin a change fence keeps.
struct InstalledRoot : PortableRoot {
  InstalledRoot() {
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "runtime-store");
    fs::create_directories(data / "runtimes");
    json::Object list;
    list.push_back("type", "list");
    const std::string request = manager_request_text(
        build_manager_request(list, data.native(), test::read_file(content() / "publisher.pub")));
    const fs::path request_file = dir.write("list-request.json", request);
    platform::UniqueFd input(::open(request_file.c_str(), O_RDONLY | O_CLOEXEC));
    platform::SpawnOptions options;
    options.program = binary_dir() / "src" / "share" / "qorvane" / "runtime-manager" / "qorruntime-manager";
    options.std_input = platform::Stdio::file(input.get());
    auto run = platform::run_bounded(std::move(options), test::kPatience);
    EXPECT_TRUE(run && !run->timed_out && run->status.success())
        << (run ? run->output.output.bytes + run->output.error.bytes : run.error().message);
    fs::remove(request_file);
    settle();
  }
  static fs::path content() { return binary_dir() / "devkit" / "runtime-content"; }
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

  fs::path state_root() const { return dir.path() / "broker"; }
  json::Value checkpoint() const { return test::parse_json(test::read_file(state_root() / "verified-catalog-v2.json")); }
  json::Value directory_references() const { return *checkpoint().find("data")->find("directoryReferences"); }
};

// Bytes the broker's threads have read so far.
std::uint64_t bytes_read_by(pid_t pid) {
  std::uint64_t total = 0;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    const std::string io = test::read_file(task.path() / "io");
    const std::size_t at = io.find("rchar: ");
    if (at != std::string::npos) total += std::stoull(io.substr(at + 7));
  }
  return total;
}

// Starts a console broker, has it answer one list, and returns what its threads read until then.
std::uint64_t read_until_first_list(const PortableRoot& root) {
  BrokerProcess broker(root, {"--console"});
  EXPECT_TRUE(serving(root.socket())) << broker.stderr_text();
  const auto listed = payloads_for("l1", round_trip(root.socket(), request_text("l1", R"({"type":"list"})")));
  EXPECT_FALSE(listed.empty());
  if (!listed.empty()) {
    EXPECT_EQ(*listed.back().find("type"), json::Value("result")) << json::to_compact(listed.back());
  }
  const std::uint64_t read = bytes_read_by(broker.pid());
  EXPECT_EQ(broker.stderr_text(), "");
  return read;
}

TEST(BrokerProgram, AConsoleBrokerSealsItsCheckpointOnceItHasAnsweredAList) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the checkpoint tracks the real runtime volume's mount";
  InstalledRoot root;
  platform::Environment environment = platform::Environment::current();
  if (auto why = attach_unavailable(root, environment)) GTEST_SKIP() << *why;
  test::UnmountAll unmount(root.mount_folder());
  read_until_first_list(root);

  struct stat st {};
  ASSERT_EQ(::lstat(root.state_root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((root.state_root() / "checkpoint-key.dpapi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = test::read_file(root.state_root() / "verified-catalog-v2.json");
  const json::Value envelope = test::parse_json(text);
  EXPECT_EQ(json::to_compact(envelope), text);  // compact as written
  ASSERT_EQ(envelope.if_object()->size(), 2u);
  const json::Value& data = *envelope.find("data");
  EXPECT_EQ(*data.find("format"), json::Value("qor-runtime-broker-checkpoint"));
  EXPECT_EQ(*data.find("formatVersion"), json::Value(2));
  EXPECT_TRUE(is_lower_hex(*envelope.find("hmacSha256")->if_string(), 64));
  // The key is kept only as the protector's blob, under a key of its own outside the state root.
  EXPECT_TRUE(test::read_file(root.state_root() / "checkpoint-key.dpapi").starts_with("QSP1K"));
  ASSERT_EQ(::lstat((root.dir.path() / "protector" / "protector.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(BrokerProgram, ARestartReusesAnUnchangedCheckpointAndAFolderMadeMeanwhileDropsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the checkpoint tracks the real runtime volume's mount";
  InstalledRoot root;
  platform::Environment environment = platform::Environment::current();
  if (auto why = attach_unavailable(root, environment)) GTEST_SKIP() << *why;
  test::UnmountAll unmount(root.mount_folder());

  const std::uint64_t without_checkpoint = read_until_first_list(root);
  const json::Value references = root.directory_references();
  const std::uint64_t with_checkpoint = read_until_first_list(root);
  const std::uint64_t image_bytes = fs::file_size(root.image());
  EXPECT_GE(without_checkpoint, with_checkpoint + image_bytes / 2)
      << "without a checkpoint " << without_checkpoint << ", with one " << with_checkpoint;
  EXPECT_EQ(root.directory_references(), references);

  // A folder made while no broker runs: the next start drops the checkpoint, verifies everything
  // again, and the checkpoint it seals tracks the new folder.
  const fs::path made = root.dir.path() / "data" / "runtimes" / "made-while-stopped";
  fs::create_directory(made);
  InstalledRoot::settle();
  const std::uint64_t after_change = read_until_first_list(root);
  EXPECT_GE(after_change, with_checkpoint + image_bytes / 2);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  const json::Value rebuilt_references = root.directory_references();
  const json::Array& rebuilt = *rebuilt_references.if_array();
  EXPECT_NE(std::find(rebuilt.begin(), rebuilt.end(), json::Value(static_cast<std::uint64_t>(st.st_ino))), rebuilt.end());
  EXPECT_EQ(rebuilt.size(), references.if_array()->size() + 1);
}

TEST(BrokerProgram, AFirstStartOnAFreshRootSealsItsCheckpointAndTheSecondReadsNoneOfTheImage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the checkpoint tracks the real runtime volume's mount";
  PortableRoot root;
  platform::Environment environment = platform::Environment::current();
  if (auto why = attach_unavailable(root, environment)) GTEST_SKIP() << *why;
  test::UnmountAll unmount(root.mount_folder());
  // Neither the runtimes folder nor the runtime store is made yet.
  const fs::path data = root.dir.path() / "data";
  ASSERT_FALSE(fs::exists(data / "runtimes"));
  ASSERT_FALSE(fs::exists(data / "runtime-store"));

  // The first start makes both itself and still seals (no line says otherwise).
  const std::uint64_t first = read_until_first_list(root);
  EXPECT_TRUE(fs::is_directory(data / "runtimes"));
  EXPECT_TRUE(fs::is_regular_file(data / "runtime-store" / "registry" / "registry.lock"));
  EXPECT_TRUE(fs::is_regular_file(root.dir.path() / "broker" / "verified-catalog-v2.json"));

  // Both starts hash the manager they pin; only the first hashes the image as well.
  const std::uint64_t second = read_until_first_list(root);
  const std::uint64_t image_bytes = fs::file_size(root.image());
  EXPECT_GE(first, second + image_bytes - image_bytes / 16)
      << "the first start read " << first << ", the second " << second << ", the image has " << image_bytes;
}

}  // namespace
}  // namespace qor::broker
