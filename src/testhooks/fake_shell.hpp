#pragma once
// A shell without a display, for tests of the router and of every command body: windows that
// record what was done to them, events that are recorded instead of sent, and invoke() that calls
// a command the way the page does and waits for its answer.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/router.hpp"
#include "app/shell/shell.hpp"

namespace qor::testhooks {

class FakeWindow final : public app::shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  Status set_zoom(double factor) override;
  Status unminimize() override;
  Status show() override;
  Status set_focus() override;

  // What was done, in order: "zoom 1.25", "unminimize", "show", "focus".
  std::vector<std::string> actions() const;
  double zoom() const;
  void close();
  // The next operation fails with this text.
  void fail_next(std::string message);

 private:
  Status record(std::string action);

  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
  double zoom_ = 1.0;
  bool open_ = true;
  std::string failure_;
};

struct EmittedEvent {
  std::string event;
  std::string payload_json;
};

class FakeShell final : public app::shell::App {
 public:
  // Starts with the window "main"; the router holds no command body until a test installs one,
  // and checks every answer against its command's record, and every emitted event's payload
  // against the event table (testhooks/answer_check.hpp).
  FakeShell();

  app::shell::Router& router() { return router_; }
  // For tests whose engine forges its replies ({"route": ...}): they say nothing of the shapes
  // the records declare.
  void accept_any_answers();
  std::shared_ptr<FakeWindow> add_window(std::string label);
  std::shared_ptr<FakeWindow> window(std::string_view label);
  void close_window(std::string_view label);

  // Calls command from the web view of window `label` and waits for the answer, as the page
  // would see it (a handler that declines gives the shell's "Command ... not found").
  app::shell::Reply invoke(std::string_view command, std::string_view args_json = "{}",
                           std::string_view label = "main",
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::vector<EmittedEvent> emitted() const;
  // The next emit fails with this text.
  void fail_next_emit(std::string message);
  void set_resource_dir(std::filesystem::path dir);

  std::shared_ptr<app::shell::Window> get_window(std::string_view label) override;
  Status emit(std::string_view event, std::string_view payload_json) override;
  void run_on_main(std::function<void()> fn) override;
  Result<std::filesystem::path> resource_dir() override;
  app::shell::SharedState& state() override { return state_; }

 private:
  mutable std::mutex mutex_;
  std::recursive_mutex main_thread_;  // stands for the event-loop thread
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<EmittedEvent> emitted_;
  std::string emit_failure_;
  std::filesystem::path resource_dir_;
  app::shell::SharedState state_;
  app::shell::Router router_;
};

}  // namespace qor::testhooks
