// What both implementations share: managed state, plug-in operations under
// the capability, the command channel, events and the delivery order.
#pragma once
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "pelnara/shell/app.hpp"
#include "thread_pool.hpp"

namespace pelnara::shell::detail {

bool is_local_page_url(std::string_view url);
// The URL a window loads for its `url` option.
std::string page_url_for(std::string_view url_option);

class CoreApp : public virtual App {
 public:
  CoreApp(AppBuilder builder, Context context);
  ~CoreApp() override;

  const Context& context() const override { return context_; }
  Capability& capability() override { return context_.capability; }
  const StateRegistry& states() const override { return builder_.states; }
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  std::shared_ptr<Window> window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;

  void emit(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  std::uint64_t listen(const std::string& event, EventTarget target, EventHandler handler) override;
  void unlisten(std::uint64_t id) override;
  void call_page_callback(const std::string& label, std::uint64_t handler, const Json& payload) override;
  std::optional<std::filesystem::path> app_data_dir() const override { return app_data_; }

  // A message from a page's command channel, on the main loop. Messages from
  // pages that are not ours are dropped without an answer.
  void handle_page_message(const std::string& label, const std::string& page_url, const std::string& text);
  // The core page API and the plug-ins' page APIs, in injection order.
  std::string page_api_script() const;
  bool workers_idle() { return pool_.idle() && blocking_pool_.idle(); }

  // Runs f on the main loop and waits for its result (at once when called there).
  template <class F>
  auto on_main_sync(F f) const -> decltype(f()) {
    if (on_main_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    const_cast<CoreApp*>(this)->run_on_main([&task] { task(); });
    return done.get();
  }

 protected:
  Result<void> start_plugins();
  void stop_plugins();
  // Windows of the configuration, then the setup hook, then queued messages.
  void on_ready();
  void add_window(std::shared_ptr<Window> window);
  void window_destroyed(const std::string& label);
  // A new document was committed in the window: its old page listeners are gone.
  void page_committed(const std::string& label);
  bool label_in_use(const std::string& label) const;
  std::thread::id main_thread_ = std::this_thread::get_id();

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    EventTarget target;
    EventHandler backend;        // set for back-end listeners
    std::string page_label;      // set for page listeners
    std::uint64_t page_handler = 0;
  };
  void register_core_operations();
  void dispatch(const std::string& label, bool local, std::string cmd, Json args, Reply reply);
  void deliver(const std::string& label, std::string script);
  void publish(const Event& event);
  std::uint64_t listen_page(const std::string& label, const std::string& event, EventTarget target, std::uint64_t handler);

  AppBuilder builder_;
  Context context_;
  std::optional<std::filesystem::path> app_data_;
  std::map<std::string, OperationHandler> operations_;  // full names
  std::vector<std::string> plugin_page_apis_;
  ThreadPool pool_;
  ThreadPool blocking_pool_;
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;
  std::atomic<std::uint64_t> next_listener_{1};
  bool ready_ = false;
  std::deque<std::tuple<std::string, std::string, std::string>> early_messages_;
};

}  // namespace pelnara::shell::detail
