/*
 * Runs the desktop application: a GTK window around a WebKit view, joined to the builder's hooks.
 * build_shell claims the single instance, starts GTK and lets create make the web context and the
 * window; run then enters the loop, where on_loop_started calls setup, reports ready and loads the
 * page. Page calls reach the invoke handler through deliver_call, and GTK signals become window
 * events. When the last window is destroyed, the loop ends unless a hook prevents it. The window
 * map is guarded by a mutex, while views are used on the event-loop thread.
 */
#include "app/webview/webview_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include "app/shell/router.hpp"
#include "app/shell/single_instance.hpp"
#include "app/webview/main_loop.hpp"
#include "app/webview/schemes.hpp"
#include "app/webview/script_bridge.hpp"
#include "app/webview/webview_window.hpp"
#include "app/webview/window_fit.hpp"
#include "platform/files/dirs.hpp"
#include "platform/layout.hpp"

namespace qor::app::webview {
namespace {

// A second start that handed over to the running instance: nothing to run.
class HandedOver final : public shell::DesktopShell {
 public:
  int run(shell::RunEventHook) override { return 0; }
};

class WebViewShell;

// What a window's signal handlers need.
struct WindowSignals {
  WebViewShell* shell;
  // Shared ownership keeps the handle valid after on_destroy has taken it out of the map, while
  // the destroyed event still refers to it.
  std::shared_ptr<WebViewWindow> window;
};

class WebViewShell final : public shell::DesktopShell, public shell::App {
 public:
  WebViewShell(shell::ShellBuilder builder, shell::AppContext context, platform::Layout layout,
               std::optional<shell::InstanceServer> instance, std::vector<ViewHook> view_hooks)
      : builder_(std::move(builder)),
        context_(std::move(context)),
        layout_(std::move(layout)),
        instance_(std::move(instance)),
        view_hooks_(std::move(view_hooks)) {
    // Reads the members, not the parameters, which have been moved from by now.
    schemes_.assets = context_.assets;
    schemes_.async_schemes = builder_.async_uri_schemes;
  }

  // The watch holds a bare pointer to this shell, so it is removed before the members its callback
  // uses are destroyed.
  ~WebViewShell() override {
    if (instance_watch_) g_source_remove(instance_watch_);
  }

  // The web context must come before the window, whose view is created with it. The first error
  // ends the sequence and is returned to build_shell.
  Status create() {
    set_default_icon();
    QOR_CHECK(create_web_context());
    QOR_CHECK(create_window(context_.window));
    if (instance_) {
      instance_watch_ = g_unix_fd_add(instance_->listen_fd(), G_IO_IN, on_instance_knock, this);
    }
    return {};
  }

  // Blocks until quit ends the loop, then returns the status given to quit. The hook is stored
  // before the loop starts because on_loop_started and the window signals use it.
  int run(shell::RunEventHook on_run_event) override {
    on_run_event_ = std::move(on_run_event);
    loop_ = g_main_loop_new(nullptr, FALSE);
    // High priority places setup ahead of sources at default priority, such as work queued by
    // post_to_main and the watch for second starts.
    g_idle_add_full(G_PRIORITY_HIGH, on_loop_started, this, nullptr);
    g_main_loop_run(loop_);
    shell::RunEvent exit{shell::RunEventKind::exit};
    // Sent on every way out of the loop, a failed setup included.
    if (on_run_event_) on_run_event_(*this, exit);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return status_;
  }

  // Returns null for a label that was never used or whose window has been destroyed. The lock
  // allows calls from other threads.
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  // Success means only that the event was passed to post_to_main, not that a page received it. The
  // handles are copied so that the lock is not held during delivery, and the two texts because the
  // caller's views may be gone by then.
  Status emit(std::string_view event, std::string_view payload_json) override {
    std::vector<std::shared_ptr<WebViewWindow>> targets;
    {
      std::lock_guard lock(windows_mutex_);
      for (const auto& [label, window] : windows_) targets.push_back(window);
    }
    post_to_main([targets = std::move(targets), event = std::string(event), payload = std::string(payload_json)] {
      for (const auto& window : targets) {
        // Checked at delivery, not when the list was made: a window may be destroyed in between.
        if (WebKitWebView* view = window->view()) send_event(view, event, payload);
      }
    });
    return {};
  }

  void run_on_main(std::function<void()> fn) override { post_to_main(std::move(fn)); }

  Result<std::filesystem::path> resource_dir() override {
    if (!layout_.resource_dir) return fail("The application's resource folder is unknown.");
    return *layout_.resource_dir;
  }

  shell::SharedState& state() override { return *builder_.state; }

 private:
  Status create_web_context() {
    // Site data (the page's local storage above all) persists under the local app-data folder.
    std::error_code ec;
    // The error code is not read here; if the folder is absent, open_dir below fails and supplies
    // the message.
    std::filesystem::create_directories(layout_.local_app_data, ec);
    auto base = platform::open_dir(layout_.local_app_data);
    if (!base) return fail("Could not open " + layout_.local_app_data.string() + ": " + base.error().message);
    // Mode 0700 keeps the page's stored data readable by its owner only.
    auto folder = platform::make_dir_at(base->get(), "webview", 0700);
    if (!folder) return fail("Could not prepare the web view data folder: " + folder.error().message);
    std::filesystem::path root = layout_.local_app_data / "webview";
    std::string data = (root / "data").string();
    std::string cache = (root / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager.
    g_object_unref(manager);
    register_schemes(web_context_, schemes_);
    return {};
  }

  // Every window of the studio, its dialogs included, carries the application's icon, in the
  // sizes a desktop shows (a 512-px icon alone would make each window carry a megabyte of it).
  void set_default_icon() {
    // The icon is optional: without a name, a lookup function or a found asset, the windows keep
    // the desktop's default.
    if (context_.icon_asset.empty() || !context_.assets) return;
    std::optional<shell::Asset> asset = context_.assets(context_.icon_asset);
    if (!asset) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(asset->body.data()),
                                                 asset->body.size(), &error);
    // Closed in every case; a failed write has already said why.
    const bool decoded = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) && written;
    if (!decoded) {
      // The loader can end without an error object, so the message has a fallback.
      std::cerr << "the application icon could not be read: " << (error ? error->message : "no image") << "\n";
    } else if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GList* sizes = nullptr;
      for (int size : {16, 32, 48, 64, 128}) {
        sizes = g_list_append(sizes, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
      }
      gtk_window_set_default_icon_list(sizes);
      // GTK holds its own references to the scaled images, so both the list and the references
      // held here are released.
      g_list_free_full(sizes, g_object_unref);
    }
    if (error) g_error_free(error);
    g_object_unref(loader);
  }

  // The work area of the monitor the window opens on: the primary one, else the first.
  static WorkArea monitor_work_area() {
    // The primary monitor may be null even with monitors present, as on Wayland, which has no such
    // notion; the first one then stands in. With no display or monitor at all, a default WorkArea
    // goes to fit_window.
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return {area.width, area.height};
  }

  // Builds a window, registers it and shows it, without loading a page; on_loop_started does that
  // later. The order matters: the label and the map entry must exist before a page call or signal
  // can look the window up.
  Status create_window(const shell::WindowRecord& record) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), record.title.c_str());
    WindowFit fit = fit_window(record, monitor_work_area());
    gtk_window_set_default_size(GTK_WINDOW(window), fit.width, fit.height);
    GdkGeometry hints{};
    hints.min_width = fit.min_width;
    hints.min_height = fit.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager, so the pointer is still valid for
    // install_bridge below.
    g_object_unref(content);
    set_view_label(view, record.label);
    install_bridge(view, content, context_.bridge_script,
                   [this](WebKitWebView* from, std::string command, std::string args, shell::Responder responder) {
                     deliver_call(from, std::move(command), std::move(args), std::move(responder));
                   });
    // The container takes over the view, which from here on lives and dies with the window.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto handle = std::make_shared<WebViewWindow>(record.label, window, view);
    {
      std::lock_guard lock(windows_mutex_);
      windows_[record.label] = handle;
    }
    auto connect = [&](const char* signal, GCallback callback) {
      // Each connection gets its own WindowSignals, because drop_signals deletes one per
      // connection; a shared object would be deleted four times.
      g_signal_connect_data(window, signal, callback, new WindowSignals{this, handle}, drop_signals, GConnectFlags(0));
    };
    connect("delete-event", G_CALLBACK(on_delete));
    connect("destroy", G_CALLBACK(on_destroy));
    connect("focus-in-event", G_CALLBACK(on_focus_in));
    connect("focus-out-event", G_CALLBACK(on_focus_out));
    // Hooks see a view that is labelled and registered but has loaded nothing, so their handlers
    // are in place for the first page.
    for (const auto& hook : view_hooks_) hook(view, *this);
    gtk_widget_show_all(window);
    return {};
  }

  // Finds the calling window by the label stored on the view. A view whose label is not in the
  // map, for instance because its window was just destroyed, is rejected before the handler sees
  // the command.
  void deliver_call(WebKitWebView* from, std::string command, std::string args, shell::Responder responder) {
    std::shared_ptr<shell::Window> window = get_window(view_label(from));
    shell::Invocation invocation{std::move(command), std::move(args), std::move(window), this, std::move(responder)};
    if (!invocation.window) {
      invocation.responder.reject(std::string(shell::kForeignWindow));
      return;
    }
    // False from the handler means that it does not know the command. It must then leave the
    // command and the responder in the invocation, since both are used for the rejection.
    if (!builder_.invoke_handler || !builder_.invoke_handler(invocation)) {
      invocation.responder.reject(shell::command_not_found(invocation.command));
    }
  }

  // The event is passed by mutable reference so that the hook can set prevent_close, which
  // on_delete reads afterwards.
  void window_event(WebViewWindow& window, shell::WindowEvent& event) {
    if (builder_.on_window_event) builder_.on_window_event(*this, window, event);
  }

  void quit(int status) {
    status_ = status;
    // Outside run there is no loop to stop, and only the status is recorded.
    if (loop_) g_main_loop_quit(loop_);
  }

  // The setup hook runs first; the page loads only after it, so no command precedes it.
  static gboolean on_loop_started(gpointer data) {
    auto* self = static_cast<WebViewShell*>(data);
    if (self->builder_.setup) {
      Status ready = self->builder_.setup(*self);
      if (!ready) {
        std::cerr << "error while running " << self->context_.product_name << ": " << ready.error().message << "\n"
                  << std::flush;
        // Neither the ready event nor the page load follows a failed setup; run returns 101 after
        // sending the exit event.
        self->quit(101);
        return G_SOURCE_REMOVE;
      }
    }
    shell::RunEvent event{shell::RunEventKind::ready};
    if (self->on_run_event_) self->on_run_event_(*self, event);
    // The downcast holds because the map stores nothing but WebViewWindow objects. The checks
    // cover a setup or ready hook that has already closed the window.
    auto main = std::static_pointer_cast<WebViewWindow>(self->get_window(shell::kMainWindow));
    if (main && main->view()) webkit_web_view_load_uri(main->view(), kStartUrl);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_instance_knock(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<WebViewShell*>(data);
    // The hook runs only if accept_activation calls back, and it receives empty values for its
    // last two arguments.
    self->instance_->accept_activation([self] {
      if (self->builder_.on_second_instance) self->builder_.on_second_instance(*self, {}, {});
    });
    // Keeps the watch active for further starts.
    return G_SOURCE_CONTINUE;
  }

  // TRUE stops GTK from destroying the window; FALSE lets it go on, which leads to on_destroy.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* signals = static_cast<WindowSignals*>(data);
    shell::WindowEvent event{shell::WindowEventKind::close_requested};
    signals->shell->window_event(*signals->window, event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* signals = static_cast<WindowSignals*>(data);
    WebViewShell* self = signals->shell;
    // The handle is marked first, so that others who still hold it can no longer take the window
    // for a live one when the hooks run.
    signals->window->mark_destroyed();
    bool last = false;
    {
      // The lock ends with this block because the hooks below may call get_window or emit, which
      // take the same non-recursive mutex.
      std::lock_guard lock(self->windows_mutex_);
      self->windows_.erase(signals->window->label());
      last = self->windows_.empty();
    }
    shell::WindowEvent event{shell::WindowEventKind::destroyed};
    self->window_event(*signals->window, event);
    if (!last) return;
    shell::RunEvent exit{shell::RunEventKind::exit_requested};
    if (self->on_run_event_) self->on_run_event_(*self, exit);
    // With prevent_exit set, the loop keeps running without a window.
    if (!exit.prevent_exit) self->quit(0);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* signals = static_cast<WindowSignals*>(data);
    shell::WindowEvent event{shell::WindowEventKind::focused};
    signals->shell->window_event(*signals->window, event);
    // FALSE lets GTK continue with its own focus handling.
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* signals = static_cast<WindowSignals*>(data);
    shell::WindowEvent event{shell::WindowEventKind::unfocused};
    signals->shell->window_event(*signals->window, event);
    return FALSE;
  }

  static void drop_signals(gpointer data, GClosure*) { delete static_cast<WindowSignals*>(data); }

  shell::ShellBuilder builder_;
  shell::AppContext context_;
  platform::Layout layout_;
  std::optional<shell::InstanceServer> instance_;
  std::vector<ViewHook> view_hooks_;
  // WebKit keeps pointers into this object, so it is filled in the constructor and left unchanged
  // afterwards.
  SchemeHandlers schemes_;
  WebKitWebContext* web_context_ = nullptr;
  std::mutex windows_mutex_;
  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, std::shared_ptr<WebViewWindow>, std::less<>> windows_;
  // Null except while run is active.
  GMainLoop* loop_ = nullptr;
  shell::RunEventHook on_run_event_;
  // Zero means no watch; GLib never hands out zero as a source id.
  guint instance_watch_ = 0;
  int status_ = 0;
};

// Must be called on the thread that will later call run. The environment is set first, before GTK
// or a web process starts, and the final 0 in each setenv keeps a value the user has already
// chosen.
Result<std::unique_ptr<shell::DesktopShell>> build_shell(shell::ShellBuilder builder, shell::AppContext context,
                                                         std::vector<ViewHook> view_hooks) {
  // Some GPU drivers leave the web view blank with the DMA-BUF renderer.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // WebKit's own allocator keeps a scavenger thread busy for a while after every allocation
  // burst, and the page's once-a-second polls are such bursts: at rest it was half of the web
  // process's time. The page is the application's own (no outside page is ever loaded), so its
  // processes use the C library's allocator, which has no such thread.
  setenv("Malloc", "1", 0);
  QOR_TRY(platform::Layout layout, platform::layout_from_process());

  std::optional<shell::InstanceServer> instance;
  // Only a program that handles second starts claims the instance. This comes before GTK is
  // initialised, so a start that hands over ends with status 0 without opening the display.
  if (builder.on_second_instance) {
    QOR_TRY(auto claimed, shell::claim_single_instance(layout.user_run_dir));
    if (!claimed) return std::unique_ptr<shell::DesktopShell>(std::make_unique<HandedOver>());
    instance = std::move(claimed);
  }

  g_set_prgname("qorvane");
  // Read here because context is moved into the shell below.
  g_set_application_name(context.product_name.c_str());
  // Unlike gtk_init, this returns false when there is no display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // Needed before create, as post_to_main compares against this thread to choose between running
  // work at once and queuing it.
  mark_main_thread();

  // Lives on the heap so that its address stays fixed: create gives this to WebKit, GTK and GLib
  // callbacks.
  auto shell = std::make_unique<WebViewShell>(std::move(builder), std::move(context), std::move(layout),
                                              std::move(instance), std::move(view_hooks));
  QOR_CHECK(shell->create());
  return std::unique_ptr<shell::DesktopShell>(std::move(shell));
}

}  // namespace

shell::ShellFactory webview_shell_factory(std::vector<ViewHook> view_hooks) {
  return [hooks = std::move(view_hooks)](shell::ShellBuilder builder, shell::AppContext context) {
    // Passes a copy of the hooks, so the factory can be called more than once.
    return build_shell(std::move(builder), std::move(context), hooks);
  };
}

}  // namespace qor::app::webview
