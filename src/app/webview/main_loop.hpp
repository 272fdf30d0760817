#pragma once
// The GTK event loop is the only thread that may touch GTK or WebKit objects. These helpers carry
// work there from any thread.
#include <functional>

namespace qor::app::webview {

// Records the calling thread as the event-loop thread; called once before the loop starts.
void mark_main_thread();
bool on_main_thread();

// Runs fn on the event-loop thread: at once when already there, else queued.
void post_to_main(std::function<void()> fn);

// Runs fn on the event-loop thread and waits for it. Must not be called while the loop is
// blocked waiting for the caller.
void run_on_main_and_wait(const std::function<void()>& fn);

}  // namespace qor::app::webview
