#pragma once
// Runs the built qorruntime-manager as its callers do: a request on standard input, lines on
// standard output, the exit status at the end. Requests are written here as JSON text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_io.hpp"
#include "support/program_run.hpp"
#include "support/signed_runtime.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

namespace fs = std::filesystem;

inline fs::path manager_program() {
  const char* dir = std::getenv("QOR_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "src/manager/qorruntime-manager";
}

struct ManagerRun : ProgramRun {
  // Standard output split at its line feeds (every line ends with one).
  std::vector<std::string> lines() const {
    std::vector<std::string> out_lines;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      out_lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return out_lines;
  }
};

// The program with input_fd as its standard input; standard output to output_fd when given, else
// captured. Standard error is always captured. The program sees exactly the given environment.
inline ManagerRun run_manager_on(int input_fd, std::optional<int> output_fd = std::nullopt,
                                 std::vector<std::string> args = {}, platform::Environment environment = {}) {
  platform::SpawnOptions options;
  options.program = manager_program();
  options.args = std::move(args);
  options.environment = std::move(environment);
  options.std_input = platform::Stdio::file(input_fd);
  options.std_output = output_fd ? platform::Stdio::file(*output_fd) : platform::Stdio::pipe();
  options.std_error = platform::Stdio::pipe();
  return {run_program(options)};
}

// The request bytes come from a file, so a test can see how far the program read.
inline ManagerRun run_manager(std::string_view request, std::vector<std::string> args = {},
                              platform::Environment environment = {}) {
  TempDir dir;
  const fs::path file = dir.write("request.json", request);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ManagerRun run = run_manager_on(fd, std::nullopt, std::move(args), std::move(environment));
  ::close(fd);
  return run;
}

inline std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// The host every fixture runtime is built for.
inline constexpr std::string_view kGoldenTarget =
    R"({"os":"windows","cpu":"arm64","accelerators":["qualcomm-qnn"],"deviceFamily":"snapdragon-x2","pythonAbis":["cp312-win_arm64"]})";

// A whole request: the action object (and the target) given as JSON text.
inline std::string request_json(std::string_view store_root, const std::vector<std::string>& publishers,
                                std::string_view action, std::string_view target = kGoldenTarget) {
  std::string keys;
  for (const auto& key : publishers) keys += (keys.empty() ? "" : ",") + json_string(key);
  return R"({"format":"qorruntime-manager-request","formatVersion":1,"context":{"storeRoot":)" + json_string(store_root) +
         R"(,"trustedPublishers":[)" + keys + R"(],"target":)" + std::string(target) + R"(},"action":)" +
         std::string(action) + "}";
}

inline constexpr std::string_view kMessageLead = R"({"format":"qorruntime-manager-message","formatVersion":1,)";

inline std::string progress_line(std::string_view operation, std::string_view phase, std::string_view message) {
  return std::string(kMessageLead) + R"("type":"progress","operation":)" + json_string(operation) +
         R"(,"phase":)" + json_string(phase) + R"(,"message":)" + json_string(message) + "}";
}

inline std::string error_line(std::string_view code, std::string_view message) {
  return std::string(kMessageLead) + R"("type":"error","code":)" + json_string(code) + R"(,"message":)" +
         json_string(message) + "}";
}

inline std::string result_line(std::string_view result) {
  return std::string(kMessageLead) + R"("type":"result","result":)" + std::string(result) + "}";
}

inline json::Value parsed(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  return v ? *v : json::Value();
}

inline std::string text(const json::Value* v) { return v && v->if_string() ? *v->if_string() : "<absent>"; }
inline std::uint64_t number(const json::Value* v) { return v && v->if_unsigned() ? *v->if_unsigned() : 999999; }

// A store folder of its own per test, requests against it with the given trusted keys, and the
// program's outcome read back.
class ManagerStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = dir_ / "store";
  std::vector<std::string> keys_ = {service_runtime().signed_manifest.key_file};
  std::string target_ = std::string(kGoldenTarget);
  platform::Environment environment_;  // what the program sees; empty unless a test says

  void SetUp() override { fs::create_directories(root_); }

  ManagerRun run_action(std::string_view action) {
    return run_manager(request_json(root_.native(), keys_, action, target_), {}, environment_);
  }

  // The result object of a run that succeeded.
  json::Value result_of(std::string_view action) {
    ManagerRun run = run_action(action);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    auto lines = run.lines();
    if (lines.empty()) return {};
    json::Value line = parsed(lines.back());
    const json::Value* result = line.find("result");
    EXPECT_NE(result, nullptr) << lines.back();
    return result ? *result : json::Value();
  }

  // The code and message of a run that ended with an error line.
  std::pair<std::string, std::string> error_of(std::string_view action) {
    ManagerRun run = run_action(action);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    auto lines = run.lines();
    if (lines.empty()) return {};
    json::Value line = parsed(lines.back());
    return {text(line.find("code")), text(line.find("message"))};
  }

  std::vector<store::PublicationOutcome> publish(const std::vector<FixtureRuntime>& runtimes) {
    return publish_all(root_, dir_ / "sources", runtimes);
  }
};

}  // namespace qor::test
