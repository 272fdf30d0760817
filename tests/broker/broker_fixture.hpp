#pragma once
// A broker state over stand-ins: a script manager that answers each action from files the test
// writes (per store, so the system and the writable store can differ) and counts its runs; a
// runtime volume and a restart checkpoint whose answers the test sets; and the diagnostic lines
// the broker printed.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "baseline_catalogs.hpp"
#include "broker/broker_state.hpp"
#include "broker/protocol/broker_message.hpp"
#include "broker/writable_roots.hpp"
#include "core/json_writer.hpp"
#include "fake_manager.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

class FakeVolume final : public broker::RuntimeVolume {
 public:
  std::optional<json::Value> image_catalog;
  std::string volume_failure;
  std::string catalog_failure;

  Result<broker::VerifiedRuntimeVolume> verify_runtime_volume() override {
    if (!volume_failure.empty()) return fail(volume_failure);
    return broker::VerifiedRuntimeVolume{"/images/qor-system-runtime.vhdx", std::string(64, 'e')};
  }
  Result<std::optional<json::Value>> verify_image_catalog(const broker::VerifiedRuntimeVolume&) override {
    if (!catalog_failure.empty()) return fail(catalog_failure);
    return image_catalog;
  }
};

// What the test's checkpoint holds and was asked; shared with the broker's handle on it.
struct CheckpointRecord {
  std::optional<broker::CatalogMessages> stored;
  bool holds = true;          // whether a stored checkpoint still matches the live system
  std::string query_failure;  // the change position cannot be read
  std::string build_failure;
  // The change position now; none: a fixed one.
  std::function<broker::JournalPosition()> position;
  int revalidations = 0;
  int invalidations = 0;
  int builds = 0;
  std::vector<broker::JournalPosition> brackets;  // of the builds, in order
};

class FakeCheckpoint final : public broker::RestartCheckpoint {
 public:
  explicit FakeCheckpoint(std::shared_ptr<CheckpointRecord> record) : record_(std::move(record)) {}

  Result<std::optional<broker::CatalogMessages>> revalidate_checkpoint() override {
    ++record_->revalidations;
    if (!record_->holds) record_->stored.reset();
    return record_->stored;
  }
  Status invalidate() override {
    ++record_->invalidations;
    record_->stored.reset();
    return {};
  }
  Result<broker::JournalPosition> query_change_journal() override {
    if (!record_->query_failure.empty()) return fail(record_->query_failure);
    if (record_->position) return record_->position();
    return broker::JournalPosition{1, 0, 2, 3};
  }
  Status build_catalog_checkpoint(const broker::JournalPosition& bracket, const broker::CatalogMessages& catalog) override {
    if (!record_->build_failure.empty()) return fail(record_->build_failure);
    ++record_->builds;
    record_->brackets.push_back(bracket);
    record_->stored = catalog;
    return {};
  }

 private:
  std::shared_ptr<CheckpointRecord> record_;
};

// Diagnostic lines, safe to add to from any thread and to outlive the test's scope.
struct DiagnosticLines {
  std::mutex mutex;
  std::vector<std::string> lines;

  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

// A list result for the writable store: complete, with one runtime of its own.
inline json::Object writable_catalog() {
  json::Object entry;
  entry.push_back("runtimeId", "qor-extra-windows-arm64");
  entry.push_back("runtimeVersion", "2.0.0");
  json::Object catalog;
  catalog.push_back("catalogComplete", true);
  catalog.push_back("issues", json::Array{});
  catalog.push_back("registryError", nullptr);
  catalog.push_back("registryGeneration", 5);
  catalog.push_back("runtimes", json::Array{entry});
  return catalog;
}

inline std::string message_line(const json::Value& message) { return json::to_compact(message) + "\n"; }

inline std::string progress_line(std::string_view operation) {
  json::Object progress;
  progress.push_back("format", "qorruntime-manager-message");
  progress.push_back("formatVersion", 1);
  progress.push_back("type", "progress");
  progress.push_back("operation", operation);
  progress.push_back("message", "Working");
  return message_line(progress);
}

// The manager script: for an action of type T on the system store (whose root names "system") it
// prints the file "T-system", runs the shell lines of "T-system.sh" if there are any, and exits with
// the status in "T-system.status" (0 without one); on any other store the same with "T-writable".
// Each run appends its type to "runs".
inline constexpr std::string_view kAnsweringManager = R"sh(type=$(sed -n 's/^{"action":{.*"type":"\([A-Za-z]*\)"}.*/\1/p' "$here/request")
store=writable
grep -q '"storeRoot":"[^"]*/system"' "$here/request" && store=system
echo "$type" >> "$here/runs"
cat "$here/$type-$store" 2>/dev/null
[ -f "$here/$type-$store.sh" ] && . "$here/$type-$store.sh"
exit $(cat "$here/$type-$store.status" 2>/dev/null || echo 0)
)sh";

class BrokerFixture {
 public:
  // The writable store is as a first start leaves it, its registry and runtimes folder made.
  BrokerFixture() : manager_(kAnsweringManager) {
    broker::prepare_writable_roots(writable_root());
    answer("list", "system", progress_line("list") + message_line(broker::manager_result_message(full_catalog())));
    answer("list", "writable", progress_line("list") + message_line(broker::manager_result_message(writable_catalog())));
  }

  // What the manager prints for an action of type on a store ("system" or "writable"), and its
  // exit status.
  void answer(std::string_view type, std::string_view store, const std::string& lines, int status = 0) {
    const std::string name = std::string(type) + "-" + std::string(store);
    FakeManager::write(manager_.file(name), lines);
    FakeManager::write(manager_.file(name + ".status"), std::to_string(status));
  }

  // Shell lines the manager runs after printing its answer for type on store.
  void then_run(std::string_view type, std::string_view store, const std::string& lines) {
    FakeManager::write(manager_.file(std::string(type) + "-" + std::string(store) + ".sh"), lines);
  }

  // The action types of the manager's runs so far, in order.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::string all = read_file(manager_.file("runs"));
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

  // Gives the broker a restart checkpoint.
  std::shared_ptr<CheckpointRecord> with_checkpoint() {
    checkpoint_ = std::make_shared<CheckpointRecord>();
    return checkpoint_;
  }

  broker::BrokerSetup setup() const {
    broker::BrokerSetup s;
    s.manager_path = manager_.path();
    s.manager_pin = manager_.pin();
    s.publisher_key = std::string(kStandInKey);
    s.bundled_runtime_set = Descriptor().text();
    s.state_root = dir_ / "state";
    s.system_store_root = dir_ / "system";
    s.writable_store_root = writable_root();
    s.volume = volume;
    if (checkpoint_) {
      auto record = checkpoint_;
      s.open_checkpoint = [record](const std::filesystem::path&, const broker::CheckpointIdentities&)
          -> Result<std::unique_ptr<broker::RestartCheckpoint>> {
        return std::unique_ptr<broker::RestartCheckpoint>(std::make_unique<FakeCheckpoint>(record));
      };
    }
    auto lines = diagnostics;
    s.diagnostics = [lines](std::string_view line) {
      std::lock_guard<std::mutex> lock(lines->mutex);
      lines->lines.emplace_back(line);
    };
    return s;
  }

  std::shared_ptr<broker::BrokerState> start() const {
    auto state = broker::BrokerState::start(setup());
    EXPECT_TRUE(state) << (state ? "" : state.error().message);
    return state ? *state : nullptr;
  }

  std::filesystem::path writable_root() const { return dir_ / "writable"; }

  std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
  std::shared_ptr<DiagnosticLines> diagnostics = std::make_shared<DiagnosticLines>();

 private:
  TempDir dir_;
  FakeManager manager_;
  std::shared_ptr<CheckpointRecord> checkpoint_;
};

}  // namespace qor::test
