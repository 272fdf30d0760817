/*
 * Runs commands and records events and window actions without a display. invoke() finds or adds
 * the window, gives the router an invocation under main_thread_ and waits on a future that the
 * responder fulfils, while emit() checks a payload and stores it. mutex_ guards the shell's
 * windows, events, resource folder and scripted emit failure; main_thread_ keeps handlers and
 * run_on_main from overlapping. Each FakeWindow guards its own state with a separate mutex.
 */
#include "testhooks/fake_shell.hpp"

#include "testhooks/answer_check.hpp"

#include <future>
#include <iostream>
#include <sstream>

namespace qor::testhooks {

using app::shell::Invocation;
using app::shell::Reply;
using app::shell::Responder;
using app::shell::Window;


Status FakeWindow::record(std::string action) {
  std::lock_guard lock(mutex_);
  // A closed window answers first, so a scripted failure stays pending. The exchange below clears
  // the text, so it hits one operation, which is not recorded; an empty text means no failure.
  if (!open_) return fail(std::string(app::shell::kWindowGone));
  if (!failure_.empty()) return fail(std::exchange(failure_, {}));
  actions_.push_back(std::move(action));
  return {};
}

Status FakeWindow::set_zoom(double factor) {
  std::ostringstream text;
  text << "zoom " << factor;
  // record() locks mutex_ itself and the mutex is not recursive, so the lock here comes after it.
  // When record() fails, zoom_ keeps its old value.
  QOR_CHECK(record(text.str()));
  std::lock_guard lock(mutex_);
  zoom_ = factor;
  return {};
}

Status FakeWindow::unminimize() { return record("unminimize"); }
Status FakeWindow::show() { return record("show"); }
Status FakeWindow::set_focus() { return record("focus"); }

std::vector<std::string> FakeWindow::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

double FakeWindow::zoom() const {
  std::lock_guard lock(mutex_);
  return zoom_;
}

void FakeWindow::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void FakeWindow::fail_next(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

FakeShell::FakeShell() {
  add_window(std::string(app::shell::kMainWindow));
  router_.check_answers_with(&check_answer);
}

void FakeShell::accept_any_answers() { router_.check_answers_with(nullptr); }

std::shared_ptr<FakeWindow> FakeShell::add_window(std::string label) {
  auto window = std::make_shared<FakeWindow>(label);
  std::lock_guard lock(mutex_);
  // A label already in use is rebound to the new window; the earlier one is not closed and lives
  // on with whoever still holds it.
  windows_[std::move(label)] = window;
  return window;
}

std::shared_ptr<FakeWindow> FakeShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void FakeShell::close_window(std::string_view label) {
  std::shared_ptr<FakeWindow> closed;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    closed = it->second;
    windows_.erase(it);
  }
  // Closed after the shell's mutex is released, so the two mutexes are not held together. Code
  // that still holds the window gets kWindowGone from its next operation.
  closed->close();
}

Reply FakeShell::invoke(std::string_view command, std::string_view args_json, std::string_view label,
                        std::chrono::milliseconds timeout) {
  auto window_handle = window(label);
  if (!window_handle) window_handle = add_window(std::string(label));
  // Shared with the responder's callback, so an answer that comes after the time-out still finds a
  // live promise to set.
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = promise->get_future();

  Invocation invocation;
  invocation.command = std::string(command);
  invocation.args_json = std::string(args_json);
  invocation.window = window_handle;
  invocation.app = this;
  invocation.responder = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
  {
    // Held just while the handler runs and released before the wait; otherwise a worker that needs
    // run_on_main to produce the answer would block until the time-out.
    std::lock_guard on_main(main_thread_);
    if (!router_.invoke_handler(invocation)) invocation.responder.reject(app::shell::command_not_found(command));
  }
  if (reply.wait_for(timeout) != std::future_status::ready) return Reply{false, "no answer within the time-out"};
  return reply.get();
}

std::vector<EmittedEvent> FakeShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

void FakeShell::fail_next_emit(std::string message) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(message);
}

void FakeShell::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

std::shared_ptr<Window> FakeShell::get_window(std::string_view label) { return window(label); }

Status FakeShell::emit(std::string_view event, std::string_view payload_json) {
  // Like an answer, a payload that breaks its record never reaches the page: the emit fails, so
  // the event is not recorded, and the same line goes to standard error.
  if (auto checked = check_event(event, payload_json); !checked) {
    std::cerr << "[answer-check] " << checked.error().message << "\n" << std::flush;
    return checked;
  }
  std::lock_guard lock(mutex_);
  // Reached only by a payload that passed the check, so a rejected one does not use up the
  // scripted failure.
  if (!emit_failure_.empty()) return fail(std::exchange(emit_failure_, {}));
  emitted_.push_back({std::string(event), std::string(payload_json)});
  return {};
}

void FakeShell::run_on_main(std::function<void()> fn) {
  // fn runs on the calling thread, before this returns. The mutex is recursive so that a handler
  // already inside invoke() can call this on its own thread without a deadlock.
  std::lock_guard on_main(main_thread_);
  fn();
}

Result<std::filesystem::path> FakeShell::resource_dir() {
  std::lock_guard lock(mutex_);
  if (resource_dir_.empty()) return fail("The resource folder is unknown.");
  return resource_dir_;
}

}  // namespace qor::testhooks
