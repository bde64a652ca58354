/*
 * Connects pages to the backend: it receives command messages, checks and routes them, and sends
 * answers and events back as scripts. A message goes from handle_page_message through dispatch to
 * a plug-in operation or the builder's command handler, and its Reply returns through deliver on
 * the main loop. Windows and listeners live in two collections with separate mutexes, and the code
 * here lets go of one before taking the other. Core operations are registered in the constructor,
 * plug-in operations in start_plugins, and messages that come before on_ready has finished its
 * setup are queued.
 */
#include "core_app.hpp"

#include <algorithm>
#include <cstdio>

#include "page_api.hpp"
#include "pelnara/base/app_data.hpp"

namespace pelnara::shell::detail {

namespace {
constexpr const char* kShellVersion = "1.0.0";
constexpr const char* kShellEventRefused = "event names beginning with pelnara:// are the shell's own";
// Waits on other programs: enough threads for every wait a user can start,
// and a bound, so that a page cannot make threads without end.
constexpr unsigned kBlockingThreads = 64;
constexpr std::chrono::seconds kBlockingThreadLinger{10};

Json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }

template <class T>
void answer(const Reply& reply, Result<T> result) {
  if (result) reply.resolve(Json(*result));
  else reply.reject(result.error());
}
// An operation without a value still has to answer, so success is sent as null.
void answer(const Reply& reply, Result<void> result) {
  if (result) reply.resolve(nullptr);
  else reply.reject(result.error());
}

// A missing target means any. An empty optional means the value was malformed, which callers must
// report rather than treat as any.
std::optional<EventTarget> target_from_json(const Json& value) {
  if (value.is_null()) return EventTarget::any();
  if (value.is_string()) return EventTarget::of(value.get<std::string>());
  if (!value.is_object()) return std::nullopt;
  auto kind = value.value("kind", std::string("Any"));
  if (kind == "Any") return EventTarget::any();
  if (value.contains("label") && value["label"].is_string()) return EventTarget::of(value["label"].get<std::string>());
  return std::nullopt;
}
}  // namespace

bool is_local_page_url(std::string_view url) {
  // The slash is part of the prefix, so a longer host name that merely starts with the same text
  // does not count as local.
  std::string prefix = std::string(kPageOrigin) + "/";
  return url.substr(0, prefix.size()) == prefix;
}

std::string page_url_for(std::string_view url_option) {
  auto lower = std::string(url_option.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return std::string(url_option);
  while (!url_option.empty() && url_option.front() == '/') url_option.remove_prefix(1);
  // Leading slashes are gone by now, so "a.html" and "/a.html" give the same page URL.
  return std::string(kPageOrigin) + "/" + std::string(url_option);
}

CoreApp::CoreApp(AppBuilder builder, Context context)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      pool_(std::max(4u, std::thread::hardware_concurrency())),
      blocking_pool_(kBlockingThreads, kBlockingThreadLinger) {
  app_data_ = base::app_data_dir();
  // Patterns that begin with $APPDATA match nothing until the scope knows this folder, so it is
  // set before an operation can run.
  context_.capability.fs_scope().set_app_data(app_data_);
  register_core_operations();
}

CoreApp::~CoreApp() = default;

Result<void> CoreApp::start_plugins() {
  for (auto& plugin : builder_.plugins) {
    for (auto& [op, handler] : plugin.operations) {
      // The key has the form "plugin:module|operation", the same text a page sends as its command.
      // A plug-in that reuses a key replaces the earlier handler, and this includes the core ones.
      operations_["plugin:" + plugin.module + "|" + op] = handler;
    }
    if (plugin.start) {
      // A failure ends the loop at once: later plug-ins are not started, and those already running
      // are not stopped here.
      if (auto started = plugin.start(*this); !started) {
        return fail("plug-in " + plugin.name + " failed to start: " + started.error());
      }
    }
  }
  return {};
}

void CoreApp::stop_plugins() {
  // Reverse order, so a plug-in is stopped before the ones started ahead of it.
  for (auto it = builder_.plugins.rbegin(); it != builder_.plugins.rend(); ++it) {
    if (it->stop) it->stop(*this);
  }
}

std::string CoreApp::page_api_script() const { return plugin_page_apis(); }

void CoreApp::spawn(std::function<void()> task) { pool_.submit(std::move(task)); }

void CoreApp::spawn_blocking(std::function<void()> task) { blocking_pool_.submit(std::move(task)); }

std::shared_ptr<Window> CoreApp::window(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  // The shared pointer keeps the window alive for the caller after the lock is released, even if
  // it is removed from the map meanwhile.
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> CoreApp::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (auto& [label, _] : windows_) labels.push_back(label);
  return labels;
}

bool CoreApp::label_in_use(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.count(label) != 0;
}

void CoreApp::add_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(windows_mutex_);
  // std::move is only a cast here, so label() still reads a valid pointer. A window with a label
  // already in the map takes the other's place.
  windows_[window->label()] = std::move(window);
}

void CoreApp::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
    last = windows_.empty();
  }
  {
    std::lock_guard lock(listeners_mutex_);
    // Page listeners go with their window, whereas backend listeners stay until unlisten removes
    // them.
    std::erase_if(listeners_, [&](const Listener& l) { return !l.backend && l.page_label == label; });
  }
  // Runs after both locks are released, so shutdown work can take them again.
  if (last) exit(0);
}

// Drops the listeners the window's page had registered, while the window itself stays in the map.
void CoreApp::page_committed(const std::string& label) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return !l.backend && l.page_label == label; });
}

void CoreApp::on_ready() {
  for (const auto& options : context_.config.windows) {
    // One window that fails is logged and the others are still created.
    if (auto made = create_window(options); !made) {
      std::fprintf(stderr, "shell: window %s could not be created: %s\n", options.label.c_str(), made.error().c_str());
    }
  }
  if (builder_.setup) builder_.setup(*this);
  // Must be set before the queue is drained: otherwise handle_page_message would put each message
  // back at the end and the loop would never finish.
  ready_ = true;
  while (!early_messages_.empty()) {
    // Moved out before pop_front destroys the element; the messages are handled in the order they
    // arrived.
    auto [label, url, text] = std::move(early_messages_.front());
    early_messages_.pop_front();
    handle_page_message(label, url, text);
  }
}

void CoreApp::handle_page_message(const std::string& label, const std::string& page_url, const std::string& text) {
  // Only pages served from our own embedded assets may use the channel.
  if (!is_local_page_url(page_url)) return;
  // Neither the flag nor the queue is covered by a lock here, so this method and on_ready have to
  // run on the same thread.
  if (!ready_) {
    early_messages_.emplace_back(label, page_url, text);
    return;
  }
  Json message = Json::parse(text, nullptr, false);
  // Without a valid id there is nothing to address an answer to, so the message is only logged and
  // dropped.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned() ||
      !message.contains("cmd") || !message["cmd"].is_string()) {
    std::fprintf(stderr, "shell: malformed command message from window %s dropped\n", label.c_str());
    return;
  }
  auto id = message["id"].get<std::uint64_t>();
  Json args = message.value("args", Json::object());
  // An explicit null counts as no arguments. Other types are refused further down, once a Reply
  // exists to carry the error.
  if (args.is_null()) args = Json::object();
  // The id ties the answer to the page's call: resolving id 7 with true runs reply(7,true,true) in
  // the page. The leading test makes the script do nothing where the internals object is absent.
  // Dumping as ASCII with replacement means invalid UTF-8 in a value cannot throw.
  Reply reply([this, label, id](bool ok, Json value) {
    deliver(label, "window.__PELNARA_INTERNALS__&&window.__PELNARA_INTERNALS__.reply(" + std::to_string(id) + "," +
                       (ok ? "true," : "false,") + value.dump(-1, ' ', true, Json::error_handler_t::replace) + ")");
  });
  if (!args.is_object()) {
    reply.reject("command arguments must be a JSON object");
    return;
  }
  dispatch(label, true, message["cmd"].get<std::string>(), std::move(args), std::move(reply));
}

// Names starting with "plugin:" are checked against the capability and looked up in operations_.
// Other names go to the builder's command handler, which reports by its return value whether it
// knew the command.
void CoreApp::dispatch(const std::string& label, bool local, std::string cmd, Json args, Reply reply) {
  if (cmd.rfind("plugin:", 0) == 0) {
    // Permission comes before the lookup, so a window without a grant gets the same refusal
    // whether or not the operation exists.
    if (auto allowed = context_.capability.check(cmd, label, local); !allowed) {
      reply.reject(allowed.error());
      return;
    }
    auto it = operations_.find(cmd);
    if (it == operations_.end()) {
      reply.reject(cmd + " is not available in this build");
      return;
    }
    auto bar = cmd.find('|');
    // The handler gets only the part after the bar: for "plugin:window|show" that is "show".
    it->second(Invocation{this, label, cmd.substr(bar + 1), std::move(args), std::move(reply)});
    return;
  }
  if (builder_.command_handler) {
    // The original is moved into the call, so this copy is needed to reject an unknown command.
    // Both share one state, so the rejection has no effect if the handler has already answered.
    Reply keep = reply;
    if (builder_.command_handler(CommandCall{this, label, cmd, std::move(args), std::move(reply)})) return;
    keep.reject("Command " + cmd + " not found");
    return;
  }
  reply.reject("Command " + cmd + " not found");
}

void CoreApp::deliver(const std::string& label, std::string script) {
  // Every answer and event goes through the one main-loop queue, so a page
  // sees them in the order they were produced.
  run_on_main([this, label, script = std::move(script)] {
    // Looked up when the task runs, not when it is queued; a window closed in between just loses
    // the script.
    auto w = window(label);
    // A window that now shows a remote page gets no answers and no events.
    if (w && is_local_page_url(w->url())) (void)w->eval(script);
  });
}

std::uint64_t CoreApp::listen(const std::string& event, EventTarget target, EventHandler handler) {
  std::lock_guard lock(listeners_mutex_);
  // Backend and page listeners draw from one counter, so an id is unique across both kinds.
  auto id = next_listener_++;
  listeners_.push_back(Listener{id, event, std::move(target), std::move(handler), {}, 0});
  return id;
}

std::uint64_t CoreApp::listen_page(const std::string& label, const std::string& event, EventTarget target,
                                   std::uint64_t handler) {
  std::lock_guard lock(listeners_mutex_);
  auto id = next_listener_++;
  // The empty backend function marks this as a page listener; publish and the clean-up code tell
  // the kinds apart by it.
  listeners_.push_back(Listener{id, event, std::move(target), {}, label, handler});
  return id;
}

void CoreApp::unlisten(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
}

void CoreApp::call_page_callback(const std::string& label, std::uint64_t handler, const Json& payload) {
  // Passes the payload as it is, without the record of event name and listener id that publish
  // wraps around it.
  deliver(label, "window.__PELNARA_INTERNALS__&&window.__PELNARA_INTERNALS__.event(" + std::to_string(handler) + "," +
                     payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ")");
}

void CoreApp::emit(const std::string& event, const Json& payload) { publish(Event{event, payload, std::nullopt}); }

void CoreApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  publish(Event{event, payload, label});
}

void CoreApp::publish(const Event& event) {
  // Matches are copied under the lock and served after it, so delivery never holds
  // listeners_mutex_. A listener removed after the copy may still get this event.
  std::vector<Listener> hearing;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& l : listeners_) {
      if (l.event != event.name) continue;
      // A listener on one window's target hears global emits and emits to
      // that window; an emit to a window reaches listeners on any target.
      if (event.target && l.target.window && *l.target.window != *event.target) continue;
      hearing.push_back(l);
    }
  }
  for (auto& l : hearing) {
    if (l.backend) {
      run_on_main([handler = l.backend, event] { handler(event); });
    } else {
      // page_handler selects the callback in the page, while the id in the record is the number
      // that unlisten expects.
      Json record = {{"event", event.name}, {"id", l.id}, {"payload", event.payload}};
      deliver(l.page_label, "window.__PELNARA_INTERNALS__&&window.__PELNARA_INTERNALS__.event(" +
                                std::to_string(l.page_handler) + "," +
                                record.dump(-1, ' ', true, Json::error_handler_t::replace) + ")");
    }
  }
}

void CoreApp::register_core_operations() {
  auto& ops = operations_;
  // Captured by reference in the handlers below, which is valid because context_ belongs to the
  // same object as operations_.
  const auto& cfg = context_.config;
  ops["plugin:app|name"] = [&cfg](Invocation in) { in.reply.resolve(cfg.product_name); };
  ops["plugin:app|version"] = [&cfg](Invocation in) { in.reply.resolve(cfg.version); };
  ops["plugin:app|identifier"] = [&cfg](Invocation in) { in.reply.resolve(cfg.identifier); };
  ops["plugin:app|bundle_type"] = [](Invocation in) { in.reply.resolve("deb"); };
  ops["plugin:app|shell_version"] = [](Invocation in) { in.reply.resolve(kShellVersion); };

  ops["plugin:event|listen"] = [this](Invocation in) {
    const Json& a = in.args;
    // An absent target reads as null and so means any; only a malformed one leaves the optional
    // empty and is rejected below.
    auto target = target_from_json(a.value("target", Json()));
    if (!a.contains("event") || !a["event"].is_string() || !a.contains("handler") ||
        !a["handler"].is_number_unsigned() || !target) {
      in.reply.reject("listen needs an event name, a target and a handler");
      return;
    }
    in.reply.resolve(listen_page(in.window_label, a["event"].get<std::string>(), *target,
                                 a["handler"].get<std::uint64_t>()));
  };
  ops["plugin:event|unlisten"] = [this](Invocation in) {
    if (!in.args.contains("eventId") || !in.args["eventId"].is_number_unsigned()) {
      in.reply.reject("unlisten needs an eventId");
      return;
    }
    auto id = in.args["eventId"].get<std::uint64_t>();
    {
      std::lock_guard lock(listeners_mutex_);
      // A page removes only its own listeners.
      std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && !l.backend && l.page_label == in.window_label; });
    }
    // Resolves even if nothing was removed, so unlistening twice is no error for the page.
    in.reply.resolve(nullptr);
  };
  ops["plugin:event|emit"] = [this](Invocation in) {
    if (!in.args.contains("event") || !in.args["event"].is_string()) {
      in.reply.reject("emit needs an event name");
      return;
    }
    // Pages may not send events in the shell's own name space. The cast discards the result of
    // reject, since the handler returns void.
    if (is_shell_event(in.args["event"].get<std::string>())) return (void)in.reply.reject(kShellEventRefused);
    emit(in.args["event"].get<std::string>(), in.args.value("payload", Json()));
    in.reply.resolve(nullptr);
  };
  ops["plugin:event|emit_to"] = [this](Invocation in) {
    auto target = target_from_json(in.args.value("target", Json()));
    if (!in.args.contains("event") || !in.args["event"].is_string() || !target) {
      in.reply.reject("emit_to needs a target and an event name");
      return;
    }
    auto name = in.args["event"].get<std::string>();
    if (is_shell_event(name)) return (void)in.reply.reject(kShellEventRefused);
    auto payload = in.args.value("payload", Json());
    // A target of any carries no window, so the event goes out as a global one.
    if (target->window) emit_to(*target->window, name, payload);
    else emit(name, payload);
    in.reply.resolve(nullptr);
  };

  // Window operations act on the window named by `label` (the caller's by default).
  auto on_window = [this](auto body) {
    // Wraps a body that needs a window into a full handler. The lookup happens at call time, and
    // the shared pointer held here keeps the window alive until the body returns.
    return [this, body](Invocation in) {
      std::string label = in.window_label;
      // A label that is not a string is ignored and the caller's own window is used. The
      // capability check in dispatch has looked at the calling window, not at this one.
      if (in.args.contains("label") && in.args["label"].is_string()) label = in.args["label"].get<std::string>();
      auto w = window(label);
      if (!w) {
        in.reply.reject("window not found: " + label);
        return;
      }
      body(*w, in);
    };
  };
  auto flag = [](const Invocation& in) -> std::optional<bool> {
    if (in.args.contains("value") && in.args["value"].is_boolean()) return in.args["value"].get<bool>();
    // Answers the page itself, so a caller that gets nullopt has nothing left to do.
    in.reply.reject("expected a boolean `value`");
    return std::nullopt;
  };
  ops["plugin:window|title"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.title()); });
  ops["plugin:window|show"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.show()); });
  ops["plugin:window|hide"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.hide()); });
  ops["plugin:window|close"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.close()); });
  ops["plugin:window|center"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.center()); });
  ops["plugin:window|set_focus"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.set_focus()); });
  ops["plugin:window|toggle_maximize"] =
      on_window([](Window& w, Invocation& in) { answer(in.reply, w.toggle_maximize()); });
  ops["plugin:window|inner_size"] = on_window([](Window& w, Invocation& in) {
    // The result is turned into JSON before answer sees it, as the size struct is given its page
    // form by size_json.
    answer(in.reply, w.inner_size().map(size_json));
  });
  ops["plugin:window|outer_size"] = on_window([](Window& w, Invocation& in) {
    answer(in.reply, w.outer_size().map(size_json));
  });
  ops["plugin:window|outer_position"] = on_window([](Window& w, Invocation& in) {
    answer(in.reply, w.outer_position().map(position_json));
  });
  ops["plugin:window|scale_factor"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.scale_factor()); });
  ops["plugin:window|is_maximized"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.is_maximized()); });
  ops["plugin:window|is_minimized"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.is_minimized()); });
  ops["plugin:window|is_visible"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.is_visible()); });
  ops["plugin:window|is_focused"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.is_focused()); });
  ops["plugin:window|is_enabled"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.is_enabled()); });
  ops["plugin:window|is_resizable"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.is_resizable()); });
  ops["plugin:window|is_maximizable"] =
      on_window([](Window& w, Invocation& in) { answer(in.reply, w.is_maximizable()); });
  ops["plugin:window|is_decorated"] = on_window([](Window& w, Invocation& in) { answer(in.reply, w.is_decorated()); });
  ops["plugin:window|is_always_on_top"] =
      on_window([](Window& w, Invocation& in) { answer(in.reply, w.is_always_on_top()); });
  ops["plugin:window|set_enabled"] = on_window([flag](Window& w, Invocation& in) {
    // in.reply is answered exactly once on either path: by flag on a bad value, otherwise by
    // answer.
    if (auto v = flag(in)) answer(in.reply, w.set_enabled(*v));
  });
  ops["plugin:window|set_always_on_top"] = on_window([flag](Window& w, Invocation& in) {
    if (auto v = flag(in)) answer(in.reply, w.set_always_on_top(*v));
  });
  // Concerns no single window, so it skips on_window and ignores a label argument.
  ops["plugin:window|get_all_windows"] = [this](Invocation in) { in.reply.resolve(window_labels()); };
  ops["plugin:window|primary_monitor"] = [this](Invocation in) {
    auto monitor = primary_monitor();
    // Three outcomes are kept apart: a failed query rejects, a successful query that found no
    // monitor resolves to null, and a monitor resolves to an object. The double dereference goes
    // through the result and then the optional value inside it.
    if (!monitor) {
      in.reply.reject(monitor.error());
    } else if (!*monitor) {
      in.reply.resolve(nullptr);
    } else {
      const auto& m = **monitor;
      in.reply.resolve(Json{{"name", m.name}, {"position", position_json(m.position)},
                            {"size", size_json(m.size)}, {"scaleFactor", m.scale_factor}});
    }
  };
}

}  // namespace pelnara::shell::detail
