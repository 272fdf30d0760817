#pragma once
// Runtime managers for the broker's tests: shell scripts that play a manager's part (messages on
// standard output, diagnostics, exit status) from a folder of their own, pinned by their digest.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "broker/manager_run.hpp"
#include "broker/pinned_manager.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

namespace fs = std::filesystem;

inline constexpr std::string_view kLead = R"({"format":"qorruntime-manager-message","formatVersion":1,)";

inline std::string progress_json(std::string_view operation = "list") {
  return std::string(kLead) + R"("type":"progress","operation":")" + std::string(operation) +
         R"(","phase":"scan","message":"Scanning")" + "}";
}
inline std::string result_json(std::string_view who = "fake") {
  return std::string(kLead) + R"("type":"result","result":{"who":")" + std::string(who) + R"("}})";
}
inline std::string error_json() {
  return std::string(kLead) + R"("type":"error","code":"storeBusy","message":"The store is busy"})";
}

// A shell line that writes text and a line feed (text holds no single quote).
inline std::string emit(std::string_view text) { return "printf '%s\\n' '" + std::string(text) + "'\n"; }

// A script manager in <temp>/runtime-manager/qorruntime-manager, mode 0755. Its body runs after
// the request has been read from standard input (into the file "request" beside the script), with
// that folder in $here.
class FakeManager {
 public:
  explicit FakeManager(std::string_view body) {
    fs::create_directories(folder());
    write(path(), script(body));
  }

  fs::path folder() const { return dir_ / "runtime-manager"; }
  fs::path path() const { return folder() / "qorruntime-manager"; }
  fs::path file(std::string_view name) const { return folder() / name; }
  std::string pin() const { return digest_to_hex(sha256_bytes(read_file(path()))); }

  // The body finds its folder in $here.
  std::string script(std::string_view body) const {
    return "#!/bin/sh\nhere='" + folder().string() + "'\ncat > \"$here/request\"\n" + std::string(body);
  }

  static void write(const fs::path& path, std::string_view text) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(path.c_str(), 0755);
  }

  broker::PinnedManager pinned() const {
    auto pinned = broker::verify_manager_pin(path(), pin());
    EXPECT_TRUE(pinned) << (pinned ? "" : pinned.error().message);
    return pinned ? std::move(*pinned) : broker::PinnedManager{};
  }

 private:
  TempDir dir_;
};

// Any armored key text: a script manager never reads it.
inline constexpr std::string_view kStandInKey =
    "QORRUNTIME-ED25519-PUBLIC-V1\r\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n";

}  // namespace qor::test
