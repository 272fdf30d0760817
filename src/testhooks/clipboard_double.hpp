#pragma once
// A test double of Clipboard that keeps the last text it was given and answers as told.
#include <optional>
#include <string>

#include "platform/desktop/clipboard.hpp"

namespace qor::testhooks {

class KeptClipboard final : public platform::Clipboard {
 public:
  Status write_text(std::string_view text) override {
    if (failure_) return fail(*failure_);
    text_ = std::string(text);
    return {};
  }

  // Every later write fails with this text (nullopt: succeed again).
  void fail_with(std::optional<std::string> message) { failure_ = std::move(message); }
  // The text on the clipboard; nullopt while nothing was written.
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
  std::optional<std::string> failure_;
};

}  // namespace qor::testhooks
