/*
 * Runs the shell application without a display: each window is a record in memory, and the main
 * loop is a queue of functions drained by run() or settle() on the calling thread. Window
 * operations go through that loop, refuse a window that is already destroyed, then read or change
 * its record under the window's own mutex. Scripts sent to a page are stored, not executed, and
 * can later be parsed back into replies, events and plain scripts. A test plays the page and the
 * user by injecting messages, navigations, closes and focus changes, then settles the application
 * before looking at the results.
 */
#include "pelnara/shell/headless.hpp"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <condition_variable>
#include <deque>

#include "core_app.hpp"
#include "url.hpp"

namespace pelnara::shell {

namespace {
using detail::CoreApp;

class HeadlessImpl;

// Holds a raw pointer to its application, so the application must outlive every use of the window
// that goes through app_. Operations built on act() and get() fail once the window is destroyed,
// while label(), url() and snapshot() still answer from the stored record.
class HeadlessWindow : public Window {
 public:
  // label_ is declared before s_, so it is copied out of state before state is moved from.
  // Reordering the two fields would break this.
  HeadlessWindow(HeadlessImpl* app, HeadlessWindowState state) : app_(app), label_(state.options.label), s_(std::move(state)) {}
  const std::string& label() const override { return label_; }

  Result<void> show() override { return act([](auto& s) { s.visible = true; }); }
  // Hiding or minimizing also gives up the focus; show() and unminimize() do not give it back, so
  // a caller that wants it must call set_focus().
  Result<void> hide() override { return act([](auto& s) { s.visible = false; s.focused = false; }); }
  Result<void> set_focus() override;
  Result<void> close() override;
  Result<void> center() override;
  Result<std::string> title() const override { return get([](auto& s) { return s.options.title; }); }
  Result<void> set_title(const std::string& t) override { return act([&](auto& s) { s.options.title = t; }); }
  Result<PhysicalPosition> outer_position() const override { return get([](auto& s) { return s.outer_position; }); }
  Result<PhysicalSize> inner_size() const override;
  // No frame or title bar is modelled, so both sizes are equal, even for a decorated window.
  Result<PhysicalSize> outer_size() const override { return inner_size(); }
  Result<double> scale_factor() const override;
  // The size is stored in logical units and scaled when it is read, whereas positions are scaled
  // when they are stored. After a change of monitor scale, a window therefore reports a new
  // physical size but its old position.
  Result<void> set_inner_size(LogicalSize size) override {
    return act([&](auto& s) { s.options.width = size.width; s.options.height = size.height; });
  }
  Result<void> set_outer_position(LogicalPosition p) override;
  Result<void> minimize() override { return act([](auto& s) { s.minimized = true; s.focused = false; }); }
  Result<void> unminimize() override { return act([](auto& s) { s.minimized = false; }); }
  Result<void> toggle_maximize() override { return act([](auto& s) { s.maximized = !s.maximized; }); }
  Result<bool> is_maximized() const override { return get([](auto& s) { return s.maximized; }); }
  Result<bool> is_minimized() const override { return get([](auto& s) { return s.minimized; }); }
  Result<bool> is_visible() const override { return get([](auto& s) { return s.visible; }); }
  Result<bool> is_focused() const override { return get([](auto& s) { return s.focused; }); }
  Result<bool> is_enabled() const override { return get([](auto& s) { return s.options.enabled; }); }
  Result<void> set_enabled(bool v) override { return act([&](auto& s) { s.options.enabled = v; }); }
  Result<bool> is_always_on_top() const override { return get([](auto& s) { return s.options.always_on_top; }); }
  Result<void> set_always_on_top(bool v) override { return act([&](auto& s) { s.options.always_on_top = v; }); }
  Result<bool> is_resizable() const override { return get([](auto& s) { return s.options.resizable; }); }
  Result<void> set_resizable(bool v) override { return act([&](auto& s) { s.options.resizable = v; }); }
  Result<bool> is_maximizable() const override { return get([](auto& s) { return s.options.maximizable; }); }
  Result<void> set_maximizable(bool v) override { return act([&](auto& s) { s.options.maximizable = v; }); }
  Result<bool> is_decorated() const override { return get([](auto& s) { return s.options.decorations; }); }
  Result<void> eval(const std::string& script) override {
    return act([&](auto& s) { s.scripts.push_back(script); });
  }
  std::string url() const override {
    std::lock_guard lock(mutex_);
    return s_.url;
  }
  std::uint64_t on_window_event(WindowEventHandler handler) override {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
    // The identifier is the list length after insertion: the first handler gets 1, the second 2.
    // This stays unique because nothing removes handlers.
    return handlers_.size();
  }

  // Main loop only.
  void fire(const WindowEvent& event) {
    std::vector<WindowEventHandler> handlers;
    {
      // Handlers are copied under the lock and called after it is released, since one may call
      // back into this window and mutex_ is not recursive. A handler added during the call first
      // runs at the next event.
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    for (auto& h : handlers) h(event);
  }
  HeadlessWindowState snapshot() const {
    std::lock_guard lock(mutex_);
    return s_;
  }
  void set_url(std::string url) {
    std::lock_guard lock(mutex_);
    s_.url = std::move(url);
  }
  void set_focused(bool f) {
    std::lock_guard lock(mutex_);
    s_.focused = f;
  }
  bool destroyed() const { return destroyed_; }

 private:
  template <class F>
  Result<void> act(F f);
  // The result type is spelled out because the inline getters above use this template before its
  // body appears. The bodies of act() and get() come after HeadlessImpl, whose full definition
  // they need.
  template <class F>
  auto get(F f) const -> Result<decltype(f(std::declval<HeadlessWindowState&>()))>;

  HeadlessImpl* app_;
  std::string label_;
  mutable std::mutex mutex_;
  HeadlessWindowState s_;
  std::vector<WindowEventHandler> handlers_;
  // Atomic because destroyed() reads it without taking mutex_.
  std::atomic<bool> destroyed_{false};
  friend class HeadlessImpl;
};

class HeadlessImpl final : public CoreApp, public HeadlessApp {
 public:
  HeadlessImpl(AppBuilder builder, Context context) : CoreApp(std::move(builder), std::move(context)) {}
  // Drains the queue while the members that the tasks use still exist. Destruction therefore waits
  // until the workers are idle.
  ~HeadlessImpl() override { settle(); }

  // Kept apart from the constructor so that a plug-in failure can be returned as a Result.
  Result<void> init() { return start_plugins(); }

  // Queues the task even when called from the main loop, and tasks run in the order they were
  // queued. Nothing runs until run() or settle() pumps the queue.
  void run_on_main(std::function<void()> task) override {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(task));
    }
    queue_cv_.notify_all();
  }

  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override {
    return on_main_sync([&]() -> Result<std::shared_ptr<Window>> {
      // The label check and add_window() below belong to one main-loop task, so another creation
      // queued on the loop cannot take the label in between.
      if (label_in_use(options.label)) return fail("a window with label `" + options.label + "` already exists");
      if (options.owner && !window(*options.owner)) return fail("owner window not found: " + *options.owner);
      HeadlessWindowState s;
      s.options = options;
      s.url = detail::page_url_for(options.url);
      s.visible = options.visible;
      // A window created hidden does not get the focus, whatever its options ask for.
      s.focused = options.visible && options.focused;
      double scale = monitor_ ? monitor_->scale_factor : 1.0;
      // Centering wins over an explicit position, which is used if there is no monitor to center
      // on. An 800x600 window on a 1920x1080 monitor at scale 1.5 covers 1200x900 pixels, so it
      // lands at x = (1920 - 1200) / 2 = 360 and y = (1080 - 900) / 2 = 90 from the monitor's
      // origin.
      if (options.center && monitor_) {
        s.outer_position = {int(monitor_->position.x + (monitor_->size.width - options.width * scale) / 2),
                            int(monitor_->position.y + (monitor_->size.height - options.height * scale) / 2)};
      } else if (options.position) {
        s.outer_position = {int(options.position->x * scale), int(options.position->y * scale)};
      }
      bool takes_focus = s.focused;
      auto w = std::make_shared<HeadlessWindow>(this, std::move(s));
      if (takes_focus) unfocus_others(options.label);
      add_window(w);
      return std::shared_ptr<Window>(w);
    });
  }

  Result<std::optional<Monitor>> primary_monitor() const override {
    return on_main_sync([&]() -> Result<std::optional<Monitor>> { return monitor_; });
  }

  void exit(int code) override {
    {
      std::lock_guard lock(queue_mutex_);
      // The first request wins: exit(3) followed by exit(0) still ends with 3.
      if (!exit_requested_) {
        exit_requested_ = true;
        exit_code_ = code;
      }
    }
    queue_cv_.notify_all();
  }

  int run(RunEventHandler on_run_event) override {
    // A test may have called start() already; the ready step must not run a second time.
    if (!started_) start();
    if (on_run_event) on_run_event(*this, RunEvent::Ready);
    for (;;) {
      // Tasks run without the queue lock. If one of them requests an exit, the tasks still queued
      // run before the loop looks at the flag.
      pump();
      std::unique_lock lock(queue_mutex_);
      if (exit_requested_) break;
      queue_cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !queue_.empty() || exit_requested_; });
    }
    if (on_run_event) {
      // Both events are plain notifications: the loop has already ended, and a handler calling
      // exit() here can no longer change the code. Plug-ins are stopped after the handlers have
      // run.
      on_run_event(*this, RunEvent::ExitRequested);
      on_run_event(*this, RunEvent::Exit);
    }
    stop_plugins();
    return exit_code();
  }

  void set_primary_monitor(std::optional<Monitor> monitor) override { monitor_ = std::move(monitor); }
  void start() override {
    started_ = true;
    on_ready();
  }

  void settle() override {
    for (;;) {
      bool ran = pump() > 0;
      // The order matters: a worker may queue a last task just before it goes idle, so the queue
      // is checked after the workers. Checking it first could miss that task and return too early.
      if (!ran && workers_idle()) {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) return;
      }
      if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void page_message(const std::string& label, const Json& message) override {
    auto w = std::dynamic_pointer_cast<HeadlessWindow>(window(label));
    if (!w) return;
    // The window's current URL goes along as the page the message came from, so a test can
    // navigate() first to send from another page.
    handle_page_message(label, w->url(), message.dump());
  }

  void navigate(const std::string& label, const std::string& url) override {
    if (auto w = std::dynamic_pointer_cast<HeadlessWindow>(window(label))) {
      // The URL is replaced before page_committed() so that whatever the commit triggers already
      // sees the new address.
      w->set_url(url);
      page_committed(label);
    }
  }

  std::vector<PageDelivery> deliveries(const std::string& label) const override {
    std::vector<PageDelivery> out;
    auto state = window_state(label);
    if (!state) return out;
    // These prefixes must match the generated call text exactly; a script that differs is reported
    // as a plain Script with a null value.
    static const std::string kReply = "window.__PELNARA_INTERNALS__&&window.__PELNARA_INTERNALS__.reply(";
    static const std::string kEvent = "window.__PELNARA_INTERNALS__&&window.__PELNARA_INTERNALS__.event(";
    for (const auto& script : state->scripts) {
      PageDelivery d{PageDelivery::Kind::Script, 0, false, Json(), script};
      bool reply = script.rfind(kReply, 0) == 0, event = script.rfind(kEvent, 0) == 0;
      if (reply || event) {
        auto body = script.substr((reply ? kReply : kEvent).size());
        body.pop_back();  // ')'
        // Only the first comma ends the id; later ones may belong to the JSON value. For a reply
        // call with arguments 7,true,{"a":1} the id is 7, "true," is skipped as 5 characters
        // ("false," takes 6), and {"a":1} is parsed as the value.
        auto comma = body.find(',');
        d.id = std::stoull(body.substr(0, comma));
        body = body.substr(comma + 1);
        if (reply) {
          d.kind = PageDelivery::Kind::Reply;
          d.ok = body.rfind("true,", 0) == 0;
          body = body.substr(d.ok ? 5 : 6);
        } else {
          d.kind = PageDelivery::Kind::Event;
        }
        d.value = Json::parse(body);
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  std::optional<HeadlessWindowState> window_state(const std::string& label) const override {
    if (auto w = std::dynamic_pointer_cast<HeadlessWindow>(window(label))) return w->snapshot();
    // A live window hides an earlier closed one with the same label; a closed window is described
    // by its last snapshot, so its scripts can still be inspected.
    if (auto it = closed_.find(label); it != closed_.end()) return it->second;
    return std::nullopt;
  }

  void user_close(const std::string& label) override {
    if (auto w = std::dynamic_pointer_cast<HeadlessWindow>(window(label))) (void)w->close();
  }
  void user_focus(const std::string& label, bool focused) override {
    if (auto w = std::dynamic_pointer_cast<HeadlessWindow>(window(label))) {
      // State changes before the event fires, so handlers that ask is_focused() see the new value.
      w->set_focused(focused);
      auto e = WindowEvent::of(WindowEvent::Kind::Focused);
      e.focused = focused;
      w->fire(e);
    }
  }

  Result<Response> fetch(const std::string& url) const override {
    auto parts = detail::split_url(url);
    // Served in process, without a network: page URLs come from the bundled assets along with the
    // configured CSP, asset URLs from files, and other schemes or hosts are an error.
    if (parts.scheme == kPageScheme && parts.host == "localhost") {
      return serve_page(*context().assets, context().config.csp, parts.path);
    }
    if (parts.scheme == kAssetScheme && parts.host == "localhost") return serve_asset_file(parts.path);
    return fail("not a URL of the program: " + url);
  }

  void set_dialog_presenter(DialogPresenter presenter) override {
    std::lock_guard lock(queue_mutex_);
    dialog_presenter_ = std::move(presenter);
  }
  void present_file_dialog(const FileDialogRequest& request, std::function<void(DialogAnswer)> done) override {
    DialogPresenter presenter;
    {
      std::lock_guard lock(queue_mutex_);
      // Copied so that the presenter runs without queue_mutex_; it may call exit() or queue a
      // task, and both take that lock. With no presenter set, the request is answered at once with
      // no value.
      presenter = dialog_presenter_;
    }
    if (presenter) presenter(request, std::move(done));
    else done(std::nullopt);
  }

  bool exit_requested() const override {
    std::lock_guard lock(queue_mutex_);
    return exit_requested_;
  }
  int exit_code() const override {
    std::lock_guard lock(queue_mutex_);
    return exit_code_;
  }

  // Called by a window closing on the main loop.
  void destroy(HeadlessWindow& w) {
    auto requested = WindowEvent::of(WindowEvent::Kind::CloseRequested);
    // Handlers get CloseRequested while the window still works, but cannot veto the close. The
    // snapshot is stored before window_destroyed() so that window_state() keeps an answer, and
    // handlers of Destroyed find that window operations now fail.
    w.fire(requested);
    w.destroyed_ = true;
    closed_[w.label()] = w.snapshot();
    window_destroyed(w.label());
    w.fire(WindowEvent::of(WindowEvent::Kind::Destroyed));
  }
  std::optional<Monitor> monitor() const { return monitor_; }
  // One window has the focus at a time. Main loop only.
  void unfocus_others(const std::string& label) {
    for (const auto& other : window_labels()) {
      if (other == label) continue;
      if (auto w = std::dynamic_pointer_cast<HeadlessWindow>(window(other))) w->set_focused(false);
    }
  }
  template <class F>
  auto sync(F f) const { return on_main_sync(std::move(f)); }

 private:
  // Runs until the queue is empty, including tasks queued by the tasks themselves, and returns the
  // number run, which settle() uses to detect a quiet pass. Each task is moved out and called
  // unlocked so that it can queue more.
  std::size_t pump() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) return ran;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      ++ran;
    }
  }

  // Guards the queue, the exit flag and code, and the dialog presenter. It is mutable because
  // const getters lock it.
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool exit_requested_ = false;
  DialogPresenter dialog_presenter_;
  int exit_code_ = 0;
  bool started_ = false;
  // At scale 1.0, logical and physical units coincide until a test sets another monitor.
  std::optional<Monitor> monitor_ = Monitor{"headless", {0, 0}, {1920, 1080}, 1.0};
  std::map<std::string, HeadlessWindowState> closed_;
};

template <class F>
Result<void> HeadlessWindow::act(F f) {
  return app_->sync([&]() -> Result<void> {
    // Checked inside the main-loop task, because a close queued earlier may have destroyed the
    // window after the caller made its request.
    if (destroyed_) return fail("window `" + label_ + "` no longer exists");
    std::lock_guard lock(mutex_);
    // f runs with mutex_ held, so it must touch only the state and not call methods of this window
    // that lock.
    f(s_);
    return {};
  });
}

template <class F>
auto HeadlessWindow::get(F f) const -> Result<decltype(f(std::declval<HeadlessWindowState&>()))> {
  using T = decltype(f(std::declval<HeadlessWindowState&>()));
  return app_->sync([&]() -> Result<T> {
    if (destroyed_) return fail("window `" + label_ + "` no longer exists");
    std::lock_guard lock(mutex_);
    // The cast matches the non-const reference used to work out the result type. The getters
    // return by value, so the caller gets a copy made under the lock.
    return f(const_cast<HeadlessWindowState&>(s_));
  });
}

Result<void> HeadlessWindow::set_focus() {
  return app_->sync([&]() -> Result<void> {
    if (destroyed_) return fail("window `" + label_ + "` no longer exists");
    // Done before locking this window, so that two window mutexes are not held at once.
    app_->unfocus_others(label_);
    std::lock_guard lock(mutex_);
    s_.focused = true;
    s_.minimized = false;
    return {};
  });
}

Result<void> HeadlessWindow::close() {
  return app_->sync([&]() -> Result<void> {
    if (destroyed_) return fail("window `" + label_ + "` no longer exists");
    app_->destroy(*this);
    return {};
  });
}

Result<void> HeadlessWindow::center() {
  auto monitor = app_->monitor();
  if (!monitor) return fail("no monitor");
  return act([&](auto& s) {
    s.outer_position = {int(monitor->position.x + (monitor->size.width - s.options.width * monitor->scale_factor) / 2),
                        int(monitor->position.y + (monitor->size.height - s.options.height * monitor->scale_factor) / 2)};
  });
}

Result<double> HeadlessWindow::scale_factor() const {
  auto monitor = app_->monitor();
  return monitor ? monitor->scale_factor : 1.0;
}

Result<PhysicalSize> HeadlessWindow::inner_size() const {
  // Dereferenced without a check because scale_factor() has no failing path: without a monitor it
  // yields 1.0.
  double scale = *scale_factor();
  return get([scale](auto& s) { return PhysicalSize{int(s.options.width * scale), int(s.options.height * scale)}; });
}

Result<void> HeadlessWindow::set_outer_position(LogicalPosition p) {
  double scale = *scale_factor();
  return act([&](auto& s) { s.outer_position = {int(p.x * scale), int(p.y * scale)}; });
}

}  // namespace

namespace {
// Headless applications are test subjects: each process gets a runtime
// folder of its own, so that processes running side by side (or a running
// program) never meet on the single-instance socket, where a second start
// would end the process with exit code 0.
void private_runtime_dir() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelnara-runtime-XXXXXX").string();
    // Static because the exit handler is a plain function pointer and cannot capture. It is
    // constructed before the handler is registered, so it is destroyed after the handler has run.
    static std::string made;
    // mkdtemp replaces the X characters in place, hence the writable string. If it fails, the
    // environment stays as it was.
    if (::mkdtemp(pattern.data())) {
      made = pattern;
      ::setenv("XDG_RUNTIME_DIR", made.c_str(), 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
      });
    }
  });
}
}  // namespace

Result<std::unique_ptr<HeadlessApp>> HeadlessApp::create(AppBuilder builder, Context context) {
  // Must come before init(), so that plug-ins start with the private folder already in the
  // environment.
  private_runtime_dir();
  auto app = std::make_unique<HeadlessImpl>(std::move(builder), std::move(context));
  if (auto started = app->init(); !started) return fail(started.error());
  return std::unique_ptr<HeadlessApp>(std::move(app));
}

}  // namespace pelnara::shell
