#pragma once
// A data root as the installer leaves it, for the restart checkpoint: the two writable runtime
// roots with a few folders, the disk image in its volume folder, the mounted system store (a plain
// folder here), and the broker's state root beside them; the checkpoint state over it with a
// protector and a fence clock of the test's own.
//
// The fence judges ctimes in whole seconds from one second before its position; the tests' clock
// is one second later than the broker's, less 50 ms (more than the clock that stamps changes ever
// lags), and a fixture is let age past its second before it counts as unchanged.
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/checkpoint_state.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

inline std::int64_t realtime_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline std::int64_t test_fence_clock() { return (realtime_ns() - 50000000) / 1000000000 + 1; }

// Waits until what was just made lies in a second before the tests' fence position.
inline void let_a_second_pass() {
  const std::int64_t target = (realtime_ns() / 1000000000 + 1) * 1000000000 + 60000000;
  while (realtime_ns() < target) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

inline const std::string kManagerPin(64, 'a');
inline const std::string kImageDigest(64, 'e');

// The list answer a broker would cache.
inline broker::CatalogMessages sample_catalog() {
  json::Object result;
  result.push_back("runtimes", json::Array{});
  result.push_back("catalogComplete", true);
  json::Object message;
  message.push_back("type", "result");
  message.push_back("result", result);
  return {message};
}

struct CheckpointRoot {
  CheckpointRoot() {
    tmp.write("data/runtime-store/registry/journal", "j");
    tmp.write("data/runtime-store/objects/ab/cd", "object");
    tmp.write("data/runtimes/qor-service/1.0.0/payload/run.py", "print()");
    tmp.write("data/runtime-volumes/v1/qor-system-runtime.vhdx", "image bytes");
    tmp.write("data/runtime-volumes/v1/qor-system-runtime.volume.json", "{}");
    tmp.write("data/rv/r/runtimes/stand-in.txt", "runtime");
  }

  std::filesystem::path data() const { return tmp / "data"; }
  std::filesystem::path state_root() const { return tmp / "broker"; }
  std::filesystem::path image() const { return tmp / "data/runtime-volumes/v1/qor-system-runtime.vhdx"; }
  std::filesystem::path checkpoint_file() const { return state_root() / "verified-catalog-v2.json"; }

  broker::CheckpointIdentities identities() const {
    return {kManagerPin, kImageDigest, image(), tmp / "data/rv/r", data()};
  }

  broker::CheckpointSetup setup() const {
    broker::CheckpointSetup s;
    s.protector = protector;
    s.clock = test_fence_clock;
    auto lines = diagnostics;
    s.diagnostics = [lines](std::string_view line) { lines->emplace_back(line); };
    return s;
  }

  std::unique_ptr<broker::CheckpointState> open() const {
    auto state = broker::CheckpointState::open(state_root(), identities(), setup());
    EXPECT_TRUE(state) << (state ? "" : state.error().message);
    return state ? std::move(*state) : nullptr;
  }

  // The stored checkpoint after a build of sample_catalog() over an aged root.
  std::unique_ptr<broker::CheckpointState> built() const {
    let_a_second_pass();
    return built_now();
  }

  // built() over a root the caller has let age.
  std::unique_ptr<broker::CheckpointState> built_now() const {
    auto state = open();
    auto bracket = state->query_change_journal();
    EXPECT_TRUE(bracket) << bracket.error().message;
    auto built = state->build_catalog_checkpoint(*bracket, sample_catalog());
    EXPECT_TRUE(built) << built.error().message;
    return state;
  }

  TempDir tmp;
  std::shared_ptr<platform::SecretProtector> protector =
      std::make_shared<platform::KeyFileProtector>(tmp / "protector");
  std::shared_ptr<std::vector<std::string>> diagnostics = std::make_shared<std::vector<std::string>>();
};

}  // namespace qor::test
