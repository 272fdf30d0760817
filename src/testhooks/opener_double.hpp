#pragma once
// A test double of Opener that records what it was asked to open and answers as told.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/opener.hpp"

namespace qor::testhooks {

class RecordingOpener final : public platform::Opener {
 public:
  struct Call {
    enum class Kind { folder, url } kind;
    std::string target;
    bool operator==(const Call&) const = default;
  };

  Status open_folder(const std::filesystem::path& folder) override {
    return record({Call::Kind::folder, folder.string()});
  }
  Status open_url(std::string_view url) override { return record({Call::Kind::url, std::string(url)}); }

  // Every later call fails with this text (nullopt: succeed again).
  void fail_with(std::optional<std::string> message) { failure_ = std::move(message); }
  const std::vector<Call>& calls() const { return calls_; }

 private:
  Status record(Call call) {
    calls_.push_back(std::move(call));
    if (failure_) return fail(*failure_);
    return {};
  }
  std::vector<Call> calls_;
  std::optional<std::string> failure_;
};

}  // namespace qor::testhooks
