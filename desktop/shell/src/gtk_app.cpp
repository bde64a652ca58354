// GTK 3 windows with one WebKitGTK web view each, on X11.
#include "pelnara/shell/gtk.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <deque>

#include "core_app.hpp"
#include "page_api.hpp"
#include "pelnara/shell/asset_server.hpp"
#include "pelnara/shell/plugins.hpp"
#include "url.hpp"
#include "web_save.hpp"

namespace pelnara::shell {

namespace {
using detail::CoreApp;

// Runs the shell's windows on GTK's main loop, which owns all widget work. Calls on a window from
// other threads are carried to that loop and waited for, while queued tasks, page requests,
// downloads and page messages enter through GLib callbacks. The application object creates windows
// under unique labels, feeds them pages through two URL schemes and drains one shared task queue.
// A window reports its commits, messages and destruction back to the application, which passes
// them to the shared core. Initialisation must come before any window, and windows must not be
// used after their widget is destroyed except to get a failure.
class GtkImpl;

// Lives as a C++ object longer than its widget: callers may hold a shared pointer after the GTK
// window is gone, and operations then fail. GTK signals carry a raw pointer to this object, so
// build() must have set self_ before any of them can fire.
class GtkWin : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  // Stores the options and creates no widget. Until build() has run, win_ is null and operations
  // fail as they do for a destroyed window.
  GtkWin(GtkImpl* app, WindowOptions options) : app_(app), options_(std::move(options)) {}
  const std::string& label() const override { return options_.label; }
  GtkWindow* gtk_window() const { return win_; }

  Result<void> show() override {
    // The window functions are set again after showing, because they need the native window that
    // showing creates at the latest.
    return act([this] { gtk_widget_show_all(GTK_WIDGET(win_)); gtk_window_present(win_); apply_functions(); });
  }
  Result<void> hide() override { return act([this] { gtk_widget_hide(GTK_WIDGET(win_)); }); }
  Result<void> set_focus() override { return act([this] { gtk_window_present(win_); }); }
  // This asks for a close as the title bar button does, so on_delete reports CloseRequested before
  // the widget is destroyed.
  Result<void> close() override { return act([this] { gtk_window_close(win_); }); }
  Result<void> center() override;
  Result<std::string> title() const override {
    return get([this] { const char* t = gtk_window_get_title(win_); return std::string(t ? t : ""); });
  }
  Result<void> set_title(const std::string& t) override { return act([&] { gtk_window_set_title(win_, t.c_str()); }); }
  Result<PhysicalPosition> outer_position() const override {
    return get([this] {
      GdkRectangle r{};
      // The frame extents include the window manager's border and title bar. Without a native
      // window, the position GTK remembers is used instead.
      if (auto* gw = gtk_widget_get_window(GTK_WIDGET(win_))) gdk_window_get_frame_extents(gw, &r);
      else gtk_window_get_position(win_, &r.x, &r.y);
      int s = gtk_widget_get_scale_factor(GTK_WIDGET(win_));
      // GDK counts in logical units, callers want physical pixels: x = 100 at scale 2 is reported
      // as 200.
      return PhysicalPosition{r.x * s, r.y * s};
    });
  }
  Result<PhysicalSize> inner_size() const override {
    return get([this] {
      int w = 0, h = 0;
      // This size leaves out the window manager's frame, which is what separates it from
      // outer_size().
      gtk_window_get_size(win_, &w, &h);
      int s = gtk_widget_get_scale_factor(GTK_WIDGET(win_));
      return PhysicalSize{w * s, h * s};
    });
  }
  Result<PhysicalSize> outer_size() const override {
    return get([this] {
      GdkRectangle r{};
      int s = gtk_widget_get_scale_factor(GTK_WIDGET(win_));
      if (auto* gw = gtk_widget_get_window(GTK_WIDGET(win_))) gdk_window_get_frame_extents(gw, &r);
      else gtk_window_get_size(win_, &r.width, &r.height);
      return PhysicalSize{r.width * s, r.height * s};
    });
  }
  Result<double> scale_factor() const override {
    // GTK 3 scale factors are whole numbers, so the result is 1.0 or 2.0 and not a fraction
    // between them.
    return get([this] { return double(gtk_widget_get_scale_factor(GTK_WIDGET(win_))); });
  }
  Result<void> set_inner_size(LogicalSize size) override {
    return act([&] {
      // The new size is stored and the hints are renewed before the resize. A window that is not
      // resizable is pinned to its old size, so with 400 x 300 still in the hints a request for
      // 500 x 300 would be held back.
      options_.width = size.width;
      options_.height = size.height;
      hold_size();
      // Fractions are cut off and the result is kept at 1 or more, since GTK refuses sizes of zero
      // or less: 799.9 becomes 799, and 0.5 becomes 0 and then 1.
      gtk_window_resize(win_, std::max(1, int(size.width)), std::max(1, int(size.height)));
    });
  }
  Result<void> set_outer_position(LogicalPosition p) override {
    return act([&] { gtk_window_move(win_, int(p.x), int(p.y)); });
  }
  Result<void> minimize() override { return act([this] { gtk_window_iconify(win_); }); }
  Result<void> unminimize() override { return act([this] { gtk_window_deiconify(win_); }); }
  Result<void> toggle_maximize() override {
    return act([this] {
      // Leaving the maximized state is allowed even when maximizable is false; the option guards
      // just the way in.
      if (gtk_window_is_maximized(win_)) gtk_window_unmaximize(win_);
      else if (options_.maximizable) gtk_window_maximize(win_);
    });
  }
  Result<bool> is_maximized() const override { return get([this] { return bool(gtk_window_is_maximized(win_)); }); }
  Result<bool> is_minimized() const override {
    return get([this] {
      auto* gw = gtk_widget_get_window(GTK_WIDGET(win_));
      // A window with no native window yet counts as not minimized.
      return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    });
  }
  Result<bool> is_visible() const override { return get([this] { return bool(gtk_widget_get_visible(GTK_WIDGET(win_))); }); }
  Result<bool> is_focused() const override { return get([this] { return bool(gtk_window_is_active(win_)); }); }
  Result<bool> is_enabled() const override { return get([this] { return bool(gtk_widget_get_sensitive(GTK_WIDGET(win_))); }); }
  Result<void> set_enabled(bool v) override {
    return act([&] { options_.enabled = v; gtk_widget_set_sensitive(GTK_WIDGET(win_), v); });
  }
  // Answered from the stored option, so a change made through the window manager's own menu does
  // not show here.
  Result<bool> is_always_on_top() const override { return get([this] { return options_.always_on_top; }); }
  Result<void> set_always_on_top(bool v) override {
    return act([&] { options_.always_on_top = v; gtk_window_set_keep_above(win_, v); });
  }
  Result<bool> is_resizable() const override { return get([this] { return options_.resizable; }); }
  Result<void> set_resizable(bool v) override {
    // The option must be stored first, because both helpers read it: one pins or frees the size,
    // the other updates what the window manager offers.
    return act([&] { options_.resizable = v; hold_size(); apply_functions(); });
  }
  Result<bool> is_maximizable() const override { return get([this] { return options_.maximizable; }); }
  Result<void> set_maximizable(bool v) override {
    return act([&] { options_.maximizable = v; apply_functions(); });
  }
  Result<bool> is_decorated() const override { return get([this] { return bool(gtk_window_get_decorated(win_)); }); }
  Result<void> eval(const std::string& script) override {
    // The script runs asynchronously and no callback is given. Success means that the window
    // existed and the script was handed over; an exception thrown in the page is not reported
    // here. The -1 says that the text ends at its null character.
    return act([&] { webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr); });
  }
  std::string url() const override;
  // Handlers are appended and not removed, so the new length serves as a unique number, starting
  // at 1.
  std::uint64_t on_window_event(WindowEventHandler handler) override {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::move(handler));
    return handlers_.size();
  }

  Result<void> build(GtkImpl& app, WebKitWebContext* context, bool automation);
  // Calls the handlers in the order they were registered, on a copy taken under the lock. A
  // handler may therefore register another one without deadlocking on the mutex; the newcomer gets
  // the next event, not this one.
  void fire(const WindowEvent& event) {
    std::vector<WindowEventHandler> handlers;
    {
      std::lock_guard lock(handlers_mutex_);
      handlers = handlers_;
    }
    for (auto& h : handlers) h(event);
  }
  WebKitWebView* view() const { return view_; }

 private:
  // Both helpers are defined after GtkImpl, whose full definition they need to reach the main
  // loop.
  template <class F>
  Result<void> act(F f);
  template <class F>
  auto get(F f) const -> Result<decltype(f())>;
  // A window that is not resizable is held by size hints at the size it
  // was last given. GTK's own non-resizable mode would keep it at least as
  // large as its default size and its page's natural size (the page's
  // current size, or 200 x 200 before one has loaded), so it is not used.
  void hold_size() {
    if (options_.resizable) {
      // Passing no geometry and no flags clears earlier limits. Without this, a window made
      // resizable again would keep its old fixed size.
      gtk_window_set_geometry_hints(win_, nullptr, nullptr, GdkWindowHints(0));
      return;
    }
    GdkGeometry size{};
    // Equal minimum and maximum leave one possible size. The rounding matches that of the resize
    // calls: 640.7 pins the width at 640.
    size.min_width = size.max_width = std::max(1, int(options_.width));
    size.min_height = size.max_height = std::max(1, int(options_.height));
    gtk_window_set_geometry_hints(win_, nullptr, &size, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  // Tells the window manager which actions to offer. The mask lists what is allowed, so with
  // resizable off and the other options on it holds move, close, minimize and maximize.
  void apply_functions() {
    auto* gw = gtk_widget_get_window(GTK_WIDGET(win_));
    // The mask belongs to the native window, so before that exists there is nothing to set.
    // on_realize calls this again as soon as it does.
    if (!gw) return;
    int fn = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (options_.resizable) fn |= GDK_FUNC_RESIZE;
    if (options_.minimizable) fn |= GDK_FUNC_MINIMIZE;
    if (options_.maximizable) fn |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gw, GdkWMFunction(fn));
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_realize(GtkWidget*, gpointer self) { static_cast<GtkWin*>(self)->apply_functions(); }
  // Returning no view refuses a page's request to open a new window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static void on_script_dialog_response(GtkDialog* box, gint response, gpointer);
  static void on_script_dialog_destroy(GtkWidget* box, gpointer);
  // Key under which a message box carries its reference to the waiting script dialog.
  static constexpr const char* kScriptDialogKey = "pelnara-script-dialog";

  // Not owned. The application must outlive the window, as operations and signal handlers go
  // through it without a check.
  GtkImpl* app_;
  // Holds the creation options at first, then the current values, as the setters write to it. The
  // label is not changed, which lets label() read it from any thread.
  WindowOptions options_;
  // Null before build() and after destruction. act() and get() test it on the main loop, the
  // thread that also changes it.
  GtkWindow* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  PhysicalPosition last_pos_{-1, -1};
  // No real size is negative, so the first configure event is certain to report a size.
  PhysicalSize last_size_{-1, -1};
  // Needed because on_window_event() runs on the caller's thread, while fire() is called from GTK
  // signals.
  std::mutex handlers_mutex_;
  std::vector<WindowEventHandler> handlers_;
  std::shared_ptr<GtkWin> self_;  // keeps the window alive until destroy
  // The document the view shows: set when a load commits, so a page that is
  // being replaced cannot speak for the one that replaces it.
  mutable std::mutex uri_mutex_;
  std::string committed_uri_;
};

// Ties the shared core to GTK. Worker threads reach it through run_on_main() and exit(), which is
// why the queue and the exit state share a mutex; the web context and the icon are set up once in
// init().
class GtkImpl final : public CoreApp {
 public:
  GtkImpl(AppBuilder builder, Context context, GtkOptions options)
      : CoreApp(std::move(builder), std::move(context)), options_(options) {}

  Result<void> init() {
    // The backend is chosen when the display is opened, so this has to come before GTK is
    // initialised.
    gdk_set_allowed_backends("x11");
    // Unlike gtk_init(), this form returns on failure instead of ending the process, so the caller
    // gets an error to show.
    if (!gtk_init_check(&options_.argc, &options_.argv)) return fail("cannot open the X11 display");
    // From here on, this thread counts as the main loop. on_main_sync() compares against it to
    // choose between calling directly and queueing.
    main_thread_ = std::this_thread::get_id();
    // Echoing a child's output to a closed standard output must not end the
    // program; SIGTERM ends it through the loop, so the exit event runs.
    std::signal(SIGPIPE, SIG_IGN);
    // GLib delivers the signal as a loop callback, not in signal context, so on_terminate may take
    // locks and allocate.
    g_unix_signal_add(SIGTERM, &GtkImpl::on_terminate, this);
    g_set_application_name(context().config.product_name.c_str());
    // Pixels of another size are ignored and no default icon is set. The expected length is 32 *
    // 32 * 4 = 4096 bytes.
    if (context().config.default_icon_rgba.size() == 32 * 32 * 4) {
      // The pixbuf refers to these bytes without copying them, so the configuration's buffer must
      // stay unchanged while the icon is in use. A row is 32 * 4 = 128 bytes.
      icon_ = gdk_pixbuf_new_from_data(context().config.default_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                       32 * 4, nullptr, nullptr);
      gtk_window_set_default_icon(icon_);
    }
    // One context serves all windows, so schemes and download handling are registered once. This
    // must be done before a view loads its first page.
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, kPageScheme, &GtkImpl::on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, kAssetScheme, &GtkImpl::on_asset_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_);
    for (const char* scheme : {kPageScheme, kAssetScheme}) {
      // Treated as secure, the schemes do not fall under the limits for insecure content. With
      // CORS enabled, a page can make requests across the page and asset origins, which differ by
      // scheme.
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // The signal belongs to the context and not to a window, so the handler has to find the window
    // from the download's view.
    g_signal_connect(web_context_, "download-started", G_CALLBACK(&GtkImpl::on_download_started), this);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkImpl::on_automation_started), this);
    }
    // Plug-ins start last, when GTK and the web context are ready. A failure here becomes the
    // failure of init().
    return start_plugins();
  }

  // May be called from any thread. Only a push to an empty queue adds a loop source: of three
  // tasks queued in a row, the first schedules drain() and the other two are picked up by that
  // same run.
  void run_on_main(std::function<void()> task) override {
    bool schedule = false;
    {
      std::lock_guard lock(queue_mutex_);
      schedule = queue_.empty();
      queue_.push_back(std::move(task));
    }
    // Done after the lock is released. Default priority puts the tasks level with ordinary events,
    // ahead of redrawing and idle work.
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkImpl::drain, this, nullptr);
  }

  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override {
    return on_main_sync([&]() -> Result<std::shared_ptr<Window>> {
      // The check, the build and the registration run in one main-loop task, so two threads asking
      // for the same label cannot both get it.
      if (label_in_use(options.label)) return fail("a window with label `" + options.label + "` already exists");
      auto w = std::make_shared<GtkWin>(this, options);
      // On failure the window is dropped here and its label stays free.
      if (auto built = w->build(*this, web_context_, options_.automation); !built) return fail(built.error());
      // Page messages arrive on later turns of the loop, so the window can be found by its label
      // by then.
      add_window(w);
      return std::shared_ptr<Window>(w);
    });
  }

  Result<std::optional<Monitor>> primary_monitor() const override {
    return on_main_sync([]() -> Result<std::optional<Monitor>> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return fail("no display");
      GdkMonitor* m = gdk_display_get_primary_monitor(display);
      // Some setups name no primary monitor; the first one listed then stands in.
      if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      // Having no monitor is a success with an empty value, while having no display is an error.
      if (!m) return std::optional<Monitor>();
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      int s = gdk_monitor_get_scale_factor(m);
      const char* model = gdk_monitor_get_model(m);
      // The geometry is in logical units: 1920 x 1080 at scale 2 is returned as 3840 x 2160. The
      // model name may be null and then becomes an empty string.
      return std::optional<Monitor>(Monitor{model ? model : "", {g.x * s, g.y * s}, {g.width * s, g.height * s}, double(s)});
    });
  }

  // May be called from any thread, and the first call wins: after exit(3), a later exit(0) changes
  // nothing and run() returns 3.
  void exit(int code) override {
    {
      std::lock_guard lock(queue_mutex_);
      if (exiting_) return;
      exiting_ = true;
      exit_code_ = code;
    }
    // The lock must be released before this call, because run_on_main() takes the same mutex.
    // Queueing also makes the quit happen on the loop's own thread, after the tasks already
    // waiting.
    run_on_main([] { gtk_main_quit(); });
  }

  // Must be called on the thread that ran init(). Setup comes first, then the loop, then the exit
  // events, and the plug-ins stop last so that they still work while those events are handled.
  int run(RunEventHandler on_run_event) override {
    on_ready();
    if (on_run_event) on_run_event(*this, RunEvent::Ready);
    {
      std::lock_guard lock(queue_mutex_);
      // The jump leaves the block and so releases the lock, which lets the exit handlers queue
      // tasks or call exit() without a deadlock. The exit events and the plug-in shutdown run on
      // this path too.
      if (exiting_) goto done;  // exit asked during setup
    }
    gtk_main();
  done:
    if (on_run_event) {
      // The loop has ended by now, so handlers must not wait for a task that they queue.
      on_run_event(*this, RunEvent::ExitRequested);
      on_run_event(*this, RunEvent::Exit);
    }
    stop_plugins();
    // exit_code_ may be written from another thread, so it is read under the lock.
    std::lock_guard lock(queue_mutex_);
    return exit_code_;
  }

  // Calls GTK directly, so it has to run on the main loop. It returns as soon as the dialog is
  // shown, and the answer comes later through the callback.
  void present_file_dialog(const FileDialogRequest& request, std::function<void(DialogAnswer)> done) override {
    using Kind = FileDialogRequest::Kind;
    GtkWindow* owner = nullptr;
    if (request.owner) {
      // If the label names no window, the dialog is shown without an owner instead of failing.
      if (auto w = std::dynamic_pointer_cast<GtkWin>(window(*request.owner))) owner = w->gtk_window();
    }
    GtkFileChooserAction action = request.kind == Kind::Save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.kind == Kind::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
    // Null for the title and for the button labels lets GTK use its defaults.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                               owner, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.kind == Kind::OpenFiles);
    if (request.kind == Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.kind != Kind::OpenFolder) {
      for (const auto& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
      }
    }
    if (request.default_path) {
      std::filesystem::path start(*request.default_path);
      std::error_code ec;
      // A save path that is not an existing folder is split: /data/pic.png opens /data and
      // proposes pic.png, and a bare pic.png sets just the name. An existing folder, or a path for
      // an open dialog, is used as the starting folder. The error code overload keeps an
      // unreadable path from throwing.
      if (request.kind == Kind::Save && !std::filesystem::is_directory(start, ec)) {
        if (start.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
      }
    }
    // A signal carries one pointer, so the callback is moved to the heap. on_dialog_response
    // deletes it.
    auto* pending = new std::function<void(DialogAnswer)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkImpl::on_dialog_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // Windows are not part of the core class, so they reach its protected notifications through
  // forwarders like this one.
  void destroyed(const std::string& label) { window_destroyed(label); }
  void committed(const std::string& label) { page_committed(label); }
  void page_message(const std::string& label, const std::string& url, const std::string& text) {
    handle_page_message(label, url, text);
  }
  // The core API comes first, so plug-in scripts can build on it. The line break keeps the end of
  // one script from running into the start of the next.
  std::string injected_script(const std::string& label) const {
    return detail::core_page_api(label) + "\n" + page_api_script();
  }
  template <class F>
  auto sync(F f) const { return on_main_sync(std::move(f)); }

 private:
  // Runs tasks in the order they were queued, including those added while it runs. A task pushed
  // while the last one is running finds the queue empty and schedules a second source; that source
  // finds nothing left and removes itself.
  static gboolean drain(gpointer self) {
    auto* app = static_cast<GtkImpl*>(self);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(app->queue_mutex_);
        // The test and the push in run_on_main() share a lock, so no task is stranded: either it
        // is seen here, or its caller sees an empty queue and schedules a new source.
        if (app->queue_.empty()) return G_SOURCE_REMOVE;
        task = std::move(app->queue_.front());
        app->queue_.pop_front();
      }
      try {
        // Called without the lock, since a task may queue further tasks. An exception must stop
        // here: it may not cross GLib's C code, and leaving early would strand the rest of the
        // queue with no source scheduled. Failures in on_main_sync() travel to the waiting caller
        // through its future instead.
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "shell: main-loop task failed: %s\n", e.what());
      }
    }
  }

  static gboolean on_terminate(gpointer self) {
    static_cast<GtkImpl*>(self)->exit(0);
    // The handler stays installed, so a second SIGTERM also arrives here, where exit() ignores it,
    // instead of ending the process at once.
    return G_SOURCE_CONTINUE;
  }

  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* done = static_cast<std::function<void(DialogAnswer)>*>(data);
    // Left as it is, this stands for a cancel. Any response other than accept is passed on that
    // way.
    DialogAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
      std::vector<std::filesystem::path> paths;
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = files; f; f = f->next) {
        // The path copies the text, so GTK's string can be freed straight after.
        paths.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
      // Entries that are not local files (no path) are dropped; none left is a cancel.
      if (!paths.empty()) answer = std::move(paths);
    }
    (*done)(std::move(answer));
    // Matches the allocation in present_file_dialog(). The callback has run by now, and the native
    // dialog's own reference is released next.
    delete done;
    g_object_unref(dialog);
  }

  // Turns a failure into a 404 whose plain text body is the error message, so the page gets an
  // answer in either case.
  static void finish(WebKitURISchemeRequest* request, const Result<Response>& result) {
    Response response;
    if (result) {
      response = *result;
    } else {
      response.status = 404;
      response.headers["Content-Type"] = "text/plain; charset=utf-8";
      response.body.assign(result.error().begin(), result.error().end());
    }
    // Copies the body, because WebKit may read the stream after the local response is gone.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, gint64(response.body.size()));
    webkit_uri_scheme_response_set_status(r, guint(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
    auto type = response.header("Content-Type");
    // WebKit takes the MIME type from this property, so it is set in addition to the header of the
    // same meaning.
    webkit_uri_scheme_response_set_content_type(r, type.c_str());
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, r);
    // WebKit holds its own references to what it still needs, so the local ones are dropped.
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* app = static_cast<GtkImpl*>(self);
    auto parts = detail::split_url(webkit_uri_scheme_request_get_uri(request));
    // The page origin has one host, localhost. Other hosts under the scheme get a 404 rather than
    // the same pages under a second origin.
    if (parts.host != "localhost") {
      finish(request, fail(std::string("unknown host")));
      return;
    }
    finish(request, serve_page(*app->context().assets, app->context().config.csp, parts.path));
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* app = static_cast<GtkImpl*>(self);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // The pointer is the one that build() stored on the view. A request without a view has no
    // owner and is refused.
    auto* owner = view ? static_cast<GtkWin*>(g_object_get_data(G_OBJECT(view), "pelnara-window")) : nullptr;
    // Local files are for our own pages only, never for a remote page.
    if (!owner || !detail::is_local_page_url(owner->url())) {
      finish(request, fail(std::string("local files are served to the program's own pages only")));
      return;
    }
    auto parts = detail::split_url(uri);
    if (parts.host != "localhost") {
      finish(request, fail(std::string("unknown host")));
      return;
    }
    // The handler returns before the file is read, so the request needs a reference of its own
    // until it is finished.
    g_object_ref(request);
    // Photos can be large: read them off the main loop.
    app->spawn([app, request, path = parts.path] {
      auto result = serve_asset_file(path);
      // WebKit objects belong to the main loop, so the worker hands its result back there. The
      // reference taken above is dropped once the answer is given.
      app->run_on_main([request, result = std::move(result)] {
        finish(request, result);
        g_object_unref(request);
      });
    });
  }

  // One download of a program page: its bytes go to a private folder, then
  // the save dialog asks where they belong.
  struct DownloadJob {
    GtkImpl* app;
    // A label and not a pointer, since the window may be closed while the download is running.
    std::string owner;
    // Stays empty until a destination is chosen; on_download_finished reads that as nothing to
    // save.
    std::filesystem::path file;
    std::string suggested;
    bool failed = false;
  };

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* app = static_cast<GtkImpl*>(self);
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* owner = view ? static_cast<GtkWin*>(g_object_get_data(G_OBJECT(view), "pelnara-window")) : nullptr;
    // Downloads from remote pages, or without a known window, end here. No job is allocated, as no
    // handler would be connected to free it.
    if (!owner || !detail::is_local_page_url(owner->url())) {
      webkit_download_cancel(download);
      return;
    }
    // Shared by the three handlers below and freed in the finished handler. WebKit emits that
    // signal after a failure too, so the job is released on both paths.
    auto* job = new DownloadJob{app, owner->label(), {}, {}};
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkImpl::on_download_destination), job);
    g_signal_connect(download, "failed", G_CALLBACK(&GtkImpl::on_download_failed), job);
    g_signal_connect(download, "finished", G_CALLBACK(&GtkImpl::on_download_finished), job);
  }

  static gboolean on_download_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    auto* job = static_cast<DownloadJob*>(data);
    job->suggested = suggested ? suggested : "";
    auto folder = detail::make_download_folder();
    if (!folder) {
      std::fprintf(stderr, "shell: download not saved: %s\n", folder.error().c_str());
      // job->file is still empty here, so the finished handler frees the job and does nothing
      // else.
      webkit_download_cancel(download);
      return TRUE;
    }
    // The file on disk has a fixed name. The suggested one is kept aside for the save dialog and
    // plays no part in this path.
    job->file = *folder / "download";
    gchar* uri = g_filename_to_uri(job->file.c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }

  static void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* job = static_cast<DownloadJob*>(data);
    // Only marks the job. The finished signal follows and does the cleaning up, so nothing may be
    // freed here.
    job->failed = true;
    if (error) std::fprintf(stderr, "shell: download failed: %s\n", error->message);
  }

  static void on_download_finished(WebKitDownload*, gpointer data) {
    // Takes ownership, so each return below frees the job.
    std::unique_ptr<DownloadJob> job(static_cast<DownloadJob*>(data));
    if (job->file.empty()) return;
    if (job->failed) {
      std::error_code ec;
      // Removes the private folder along with the partial file. Errors are ignored, as there is
      // nothing left to save.
      std::filesystem::remove_all(job->file.parent_path(), ec);
      return;
    }
    detail::save_download(*job->app, job->file, job->suggested, job->owner, [](auto saved) {
      if (!saved) std::fprintf(stderr, "shell: download not saved: %s\n", saved.error().c_str());
    });
  }

  // Hands the driver an existing view instead of creating one. Configured windows are tried in
  // order, then any other open window; null means that none is left.
  static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer self) {
    auto* app = static_cast<GtkImpl*>(self);
    // The driver drives the first window of the configuration (the splash).
    for (const auto& options : app->context().config.windows) {
      if (auto w = std::dynamic_pointer_cast<GtkWin>(app->window(options.label))) return w->view();
    }
    for (const auto& label : app->window_labels()) {
      if (auto w = std::dynamic_pointer_cast<GtkWin>(app->window(label))) return w->view();
    }
    return nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* app = static_cast<GtkImpl*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context().config.product_name.c_str());
    const auto& v = app->context().config.semver;
    // The driver can compare this name and version with those its client asked for.
    webkit_application_info_set_version(info, guint64(v.major), guint64(v.minor), guint64(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkImpl::on_create_automation_view), self);
  }

  GtkOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  // Guards queue_, exiting_ and exit_code_.
  std::mutex queue_mutex_;
  // While this holds a task, a drain() source is scheduled or running. run_on_main() relies on
  // that when it skips scheduling.
  std::deque<std::function<void()>> queue_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

// Runs f on the main loop and blocks the caller until it is done, which is why callers can capture
// their arguments by reference. On the main thread f runs at once.
template <class F>
Result<void> GtkWin::act(F f) {
  return app_->sync([&]() -> Result<void> {
    // Tested inside the main-loop task, because the window could be destroyed while a call from
    // another thread waits its turn.
    if (!win_) return fail("window `" + options_.label + "` no longer exists");
    f();
    return {};
  });
}

// The counterpart of act() for reading: the type that f returns decides the result, so a lambda
// returning bool gives Result<bool>.
template <class F>
auto GtkWin::get(F f) const -> Result<decltype(f())> {
  using T = decltype(f());
  return app_->sync([&]() -> Result<T> {
    if (!win_) return fail("window `" + options_.label + "` no longer exists");
    return f();
  });
}

// Reads the stored copy and not the web view, so it needs no trip to the main loop and still works
// after destruction. It is empty until the first load commits.
std::string GtkWin::url() const {
  std::lock_guard lock(uri_mutex_);
  return committed_uri_;
}

void GtkWin::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // Earlier load events can already carry the address of a page that has not replaced the current
  // one.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<GtkWin*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  {
    std::lock_guard lock(w->uri_mutex_);
    w->committed_uri_ = uri ? uri : "";
  }
  // The address is stored first, so the core sees the new document's URL. The lock is released by
  // then, as url() takes the same mutex.
  w->app_->committed(w->options_.label);
}

gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  using detail::NavigationVerdict;
  // FALSE leaves the decision to WebKit; TRUE means that it has been answered here. Windows
  // without the option keep WebKit's normal behaviour.
  if (!static_cast<GtkWin*>(self)->options_.own_pages_only) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // Whether the navigation came from a clicked link is passed along, because the verdict can
    // depend on it as well as on the address.
    switch (detail::judge_navigation(uri ? uri : "", link)) {
      case NavigationVerdict::Allow: return FALSE;
      case NavigationVerdict::Refuse: webkit_policy_decision_ignore(decision); return TRUE;
      case NavigationVerdict::Save: webkit_policy_decision_download(decision); return TRUE;
      // Lets the request go out although its type is still unknown. The response branch below then
      // decides by MIME type, before the page is replaced.
      case NavigationVerdict::JudgeResponse: webkit_policy_decision_use(decision); return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (detail::is_local_page_url(uri ? uri : "")) return FALSE;
    // Only a link to an https picture gets this far.
    const char* mime = webkit_uri_response_get_mime_type(webkit_response_policy_decision_get_response(response));
    // Both conditions must hold for a download. A response that fails either is dropped, and the
    // window stays on its current page.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        detail::is_saved_response(mime ? mime : "")) {
      webkit_policy_decision_download(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;
}

Result<void> GtkWin::center() {
  return act([this] {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    // Without a monitor the window stays where it is, and the call still succeeds.
    if (!m) return;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int w = 0, h = 0;
    gtk_window_get_size(win_, &w, &h);
    // All values are logical units, so no scaling is needed. On a monitor at x = 1920 with width
    // 1920, an 800 wide window goes to 1920 + (1920 - 800) / 2 = 2480.
    gtk_window_move(win_, g.x + (g.width - w) / 2, g.y + (g.height - h) / 2);
  });
}

// Runs on the main loop, called by create_window(). The owner is looked up before any widget
// exists, so the one failure leaves nothing to undo.
Result<void> GtkWin::build(GtkImpl& app, WebKitWebContext* context, bool automation) {
  GtkWindow* owner = nullptr;
  if (options_.owner) {
    auto o = std::dynamic_pointer_cast<GtkWin>(app.window(*options_.owner));
    // A window object can outlast its widget, so finding the label is not enough.
    if (!o || !o->win_) return fail("owner window not found: " + *options_.owner);
    owner = o->win_;
  }
  win_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(win_, options_.title.c_str());
  gtk_window_set_default_size(win_, std::max(1, int(options_.width)), std::max(1, int(options_.height)));
  // Set before the window is first shown, so a fixed size holds from the start.
  hold_size();
  gtk_window_set_decorated(win_, options_.decorations);
  gtk_window_set_keep_above(win_, options_.always_on_top);
  gtk_window_set_focus_on_map(win_, options_.focused);
  // An owned window stays above its owner and has no taskbar entry of its own.
  if (owner) {
    gtk_window_set_transient_for(win_, owner);
    gtk_window_set_skip_taskbar_hint(win_, TRUE);
  }
  // Centering wins when both options are given.
  if (options_.center) gtk_window_set_position(win_, GTK_WIN_POS_CENTER);
  else if (options_.position) gtk_window_move(win_, int(options_.position->x), int(options_.position->y));
  if (options_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win_));
    // The visual must be chosen before the window is realized. If the screen offers none with an
    // alpha channel, the default one is kept.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(win_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(win_), TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = app.injected_script(options_.label);
  // Injected at document start, so the API exists before the page's own scripts run. No address
  // filter is given, so remote pages and frames get the script as well; the core judges by URL
  // whether to answer their messages.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so no early message is lost. The part after the
  // colons must match the name registered on the next line.
  g_signal_connect(content, "script-message-received::pelnara", G_CALLBACK(&GtkWin::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "pelnara");

  // The context, the content manager and the automation flag can be set only at construction,
  // hence g_object_new().
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (options_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    // The window's alpha visual alone is not enough: the view paints its own background, which has
    // to be clear too.
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWin::on_create), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWin::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWin::on_decide_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkWin::on_script_dialog), this);
  // Scheme requests and downloads arrive with a view at most, and use this to get back to the
  // window.
  g_object_set_data(G_OBJECT(view_), "pelnara-window", this);
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));

  // The object holds itself from here until on_destroy, so the raw pointers given to the signals
  // stay valid even if callers drop theirs. It requires that the window was made as a shared
  // pointer.
  self_ = shared_from_this();
  g_signal_connect(win_, "delete-event", G_CALLBACK(&GtkWin::on_delete), this);
  g_signal_connect(win_, "destroy", G_CALLBACK(&GtkWin::on_destroy), this);
  g_signal_connect(win_, "focus-in-event", G_CALLBACK(&GtkWin::on_focus), this);
  g_signal_connect(win_, "focus-out-event", G_CALLBACK(&GtkWin::on_focus), this);
  g_signal_connect(win_, "configure-event", G_CALLBACK(&GtkWin::on_configure), this);
  g_signal_connect(win_, "window-state-event", G_CALLBACK(&GtkWin::on_state), this);
  g_signal_connect(win_, "realize", G_CALLBACK(&GtkWin::on_realize), this);

  // Loading starts after the script, the message handler and the policy handler are in place, so
  // they apply to the first page too.
  webkit_web_view_load_uri(view_, detail::page_url_for(options_.url).c_str());
  gtk_widget_set_sensitive(GTK_WIDGET(win_), options_.enabled);
  if (options_.visible) {
    gtk_widget_show_all(GTK_WIDGET(win_));
    if (options_.focused) gtk_window_present(win_);
  } else {
    // Creates the native window without showing it, which triggers on_realize and gives the
    // getters something to ask. The view is marked visible, so it appears as soon as the window
    // does.
    gtk_widget_realize(GTK_WIDGET(win_));
    gtk_widget_show(GTK_WIDGET(view_));
  }
  return {};
}

// alert and confirm in a dialog of our own, owned by the window and titled
// with the program's name: WebKit's own is titled with the page's internal
// address and drawn inside the view, clipped by a small window. Answered
// asynchronously, so no nested main loop runs. Prompts and unload questions
// stay with WebKit, and so does every dialog of a view that automation
// drives: its alert commands work on WebKit's dialog.
gboolean GtkWin::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (webkit_web_view_is_controlled_by_automation(view) || !w->win_) return FALSE;
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The message is passed as an argument to "%s" because it comes from the page: a text such as
  // "50% done" must not be read as a format.
  GtkWidget* box = gtk_message_dialog_new(w->win_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), w->app_->context().config.product_name.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The page waits until the dialog is gone, however it goes (answered, or
  // destroyed with its window).
  g_object_set_data(G_OBJECT(box), kScriptDialogKey, webkit_script_dialog_ref(dialog));
  g_signal_connect(box, "response", G_CALLBACK(&GtkWin::on_script_dialog_response), nullptr);
  g_signal_connect(box, "destroy", G_CALLBACK(&GtkWin::on_script_dialog_destroy), nullptr);
  gtk_widget_show_all(box);
  gtk_window_present(GTK_WINDOW(box));
  return TRUE;
}

void GtkWin::on_script_dialog_response(GtkDialog* box, gint response, gpointer) {
  auto* pending = static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(box), kScriptDialogKey));
  if (pending && webkit_script_dialog_get_dialog_type(pending) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    // Set before the box is destroyed, since destroying it closes the dialog and lets the page go
    // on. Cancel, Escape and closing the box all count as not confirmed.
    webkit_script_dialog_confirm_set_confirmed(pending, response == GTK_RESPONSE_OK);
  }
  gtk_widget_destroy(GTK_WIDGET(box));
}

void GtkWin::on_script_dialog_destroy(GtkWidget* box, gpointer) {
  // Taking the data off the box makes this run once, even if GTK emits destroy again. The
  // reference moves to this function, which closes the dialog before releasing it.
  auto* pending = static_cast<WebKitScriptDialog*>(g_object_steal_data(G_OBJECT(box), kScriptDialogKey));
  if (!pending) return;
  webkit_script_dialog_close(pending);
  webkit_script_dialog_unref(pending);
}

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWin*>(self)->fire(WindowEvent::of(WindowEvent::Kind::CloseRequested));
  // FALSE lets GTK go on to destroy the window. Handlers are told of the request but have no
  // return value to stop it with.
  return FALSE;
}

void GtkWin::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // Moves the self-reference to a local, so the object survives to the end of this function even
  // if the core drops the last other one.
  auto keep = std::move(w->self_);
  // Cleared before anyone is told, so an operation called from a handler fails instead of touching
  // a dying widget.
  w->win_ = nullptr;
  w->view_ = nullptr;
  // The core is told first, so handlers of Destroyed run after it has dealt with the label.
  w->app_->destroyed(w->options_.label);
  w->fire(WindowEvent::of(WindowEvent::Kind::Destroyed));
}

gboolean GtkWin::on_focus(GtkWidget*, GdkEventFocus* e, gpointer self) {
  auto event = WindowEvent::of(WindowEvent::Kind::Focused);
  // The same handler serves focus-in and focus-out; this field tells them apart.
  event.focused = e->in != 0;
  static_cast<GtkWin*>(self)->fire(event);
  return FALSE;
}

// GTK sends configure events for moves and resizes alike, sometimes with nothing changed.
// Comparing with the last values turns them into separate events: a plain move from x = 100 to 120
// at scale 2 fires Moved with 240 and no Resized.
gboolean GtkWin::on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  int s = gtk_widget_get_scale_factor(widget);
  PhysicalPosition pos{e->x * s, e->y * s};
  PhysicalSize size{e->width * s, e->height * s};
  if (pos.x != w->last_pos_.x || pos.y != w->last_pos_.y) {
    w->last_pos_ = pos;
    auto event = WindowEvent::of(WindowEvent::Kind::Moved);
    event.position = pos;
    w->fire(event);
  }
  if (size.width != w->last_size_.width || size.height != w->last_size_.height) {
    w->last_size_ = size;
    auto event = WindowEvent::of(WindowEvent::Kind::Resized);
    event.size = size;
    w->fire(event);
  }
  return FALSE;
}

// Fires on any change of window state and reports both flags as they are now, so a handler may see
// the same values twice.
gboolean GtkWin::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto event = WindowEvent::of(WindowEvent::Kind::StateChanged);
  event.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  event.minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  static_cast<GtkWin*>(self)->fire(event);
  return FALSE;
}

void GtkWin::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The page channel carries strings, and other values are dropped. So is a message that arrives
  // once the view is gone.
  if (!w->view_ || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // The URL passed is that of the committed document, not one the message claims, and the core
  // uses it to decide whether the sender is one of the program's pages.
  w->app_->page_message(w->options_.label, w->url(), text ? text : "");
  g_free(text);
}

}  // namespace

// Call this on the thread that will run the loop, since init() records it as the main thread.
// Setup is separate from construction so that a failure can be returned as an error; the
// half-built application is then destroyed.
Result<std::unique_ptr<App>> make_gtk_app(AppBuilder builder, Context context, GtkOptions options) {
  auto app = std::make_unique<GtkImpl>(std::move(builder), std::move(context), options);
  if (auto ready = app->init(); !ready) return fail(ready.error());
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace pelnara::shell
