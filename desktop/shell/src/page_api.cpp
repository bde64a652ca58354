// The global page API injected at document start into every page of ours:
// the core part (commands, events, asset URLs, windows), then the plug-ins'
// parts in their fixed order.
#include "page_api.hpp"

namespace pelnara::shell::detail {
namespace {

// Does nothing on a second injection or on a page with another protocol. Each command gets a
// number, its promise waits in a map under that number, and the request goes out as JSON text. The
// first invoke('x') posts {"id":1,"cmd":"x","args":{}}; the native side answers by running
// reply(1, true, value), which settles the promise and drops the entry, so a repeated reply is
// ignored. Callbacks draw from the same counter but live in their own map and stay until
// forgotten, since an event may arrive many times.
constexpr const char* kCore = R"JS((function () {
  'use strict';
  if (window.__PELNARA__ || location.protocol !== 'pelnara-app:') return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelnara;
  const label = __LABEL__;
  let nextId = 1;
  const pending = new Map();
  const callbacks = new Map();
  Object.defineProperty(window, '__PELNARA_INTERNALS__', {
    value: Object.freeze({
      reply(id, ok, value) {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        (ok ? p.resolve : p.reject)(value);
      },
      event(handler, event) {
        const cb = callbacks.get(handler);
        if (cb) cb(event);
      },
    }),
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!channel) { reject('the command channel is not available'); return; }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      channel.postMessage(JSON.stringify({ id, cmd, args: args === undefined ? {} : args }));
    });
  }
  function callback(fn) {
    const id = nextId++;
    callbacks.set(id, fn);
    return id;
  }
  function forget(id) { callbacks.delete(id); }
  function convertFileSrc(path) {
    return 'pelnara-asset://localhost/' + encodeURIComponent(String(path));
  }
  async function listen(event, handler, options) {
    const target = options && options.target ? { kind: 'Window', label: options.target } : { kind: 'Any' };
    const hid = callback(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target, handler: hid });
    } catch (err) {
      forget(hid);
      throw err;
    }
    return () => {
      forget(hid);
      return invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  }
  async function once(event, handler, options) {
    let stop = null;
    stop = await listen(event, (e) => { if (stop) stop(); handler(e); }, options);
    return stop;
  }
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
  function windowHandle(of) {
    const op = (name, extra) => invoke('plugin:window|' + name, Object.assign({ label: of }, extra || {}));
    return {
      label: of,
      listen: (event, handler) => listen(event, handler, { target: of }),
      once: (event, handler) => once(event, handler, { target: of }),
      emit, emitTo,
      title: () => op('title'), show: () => op('show'), hide: () => op('hide'), close: () => op('close'),
      center: () => op('center'), setFocus: () => op('set_focus'), innerSize: () => op('inner_size'),
      outerSize: () => op('outer_size'), outerPosition: () => op('outer_position'),
      innerPosition: () => op('inner_position'), scaleFactor: () => op('scale_factor'),
      isMaximized: () => op('is_maximized'), isMinimized: () => op('is_minimized'),
      isVisible: () => op('is_visible'), isFocused: () => op('is_focused'), isEnabled: () => op('is_enabled'),
      isResizable: () => op('is_resizable'), isDecorated: () => op('is_decorated'),
      isMaximizable: () => op('is_maximizable'), isAlwaysOnTop: () => op('is_always_on_top'),
      toggleMaximize: () => op('toggle_maximize'), setEnabled: (value) => op('set_enabled', { value }),
      setAlwaysOnTop: (value) => op('set_always_on_top', { value }),
    };
  }
  const api = {
    core: { invoke, convertFileSrc, transformCallback: callback },
    event: { listen, once, emit, emitTo },
    window: {
      getCurrentWindow: () => windowHandle(label),
      getAllWindows: async () => (await invoke('plugin:window|get_all_windows')).map(windowHandle),
      primaryMonitor: () => invoke('plugin:window|primary_monitor'),
    },
    app: {
      getName: () => invoke('plugin:app|name'), getVersion: () => invoke('plugin:app|version'),
      getIdentifier: () => invoke('plugin:app|identifier'), getBundleType: () => invoke('plugin:app|bundle_type'),
      getShellVersion: () => invoke('plugin:app|shell_version'),
    },
  };
  Object.defineProperty(window, '__PELNARA__', { value: api, enumerable: true });
})();
)JS";

// Page parts of the plug-ins: thin wrappers over their operations.
constexpr const char* kPlugins = R"JS((function () {
  'use strict';
  const api = window.__PELNARA__;
  if (!api || api.dialog) return;
  const invoke = api.core.invoke;
  const call = (module, op) => (args) => invoke(`plugin:${module}|${op}`, args || {});
  api.deepLink = { getCurrent: () => invoke('plugin:deep-link|get_current') };
  api.dialog = {
    open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
    save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
    message: (message, options) => invoke('plugin:dialog|message', Object.assign({ message }, options || {})),
    ask: (message, options) => invoke('plugin:dialog|ask', Object.assign({ message }, options || {})),
    confirm: (message, options) => invoke('plugin:dialog|confirm', Object.assign({ message }, options || {})),
  };
  api.process = { relaunch: () => invoke('plugin:process|restart') };
  api.fs = {};
  for (const [name, op] of [['readDir', 'read_dir'], ['readFile', 'read_file'], ['readTextFile', 'read_text_file'],
    ['exists', 'exists'], ['mkdir', 'mkdir'], ['remove', 'remove'], ['stat', 'stat'], ['lstat', 'lstat']]) {
    api.fs[name] = (path, options) => invoke(`plugin:fs|${op}`, { path, options: options || {} });
  }
  const bytes = (data) => (typeof data === 'string' ? data : Array.from(data));
  api.fs.writeFile = (path, data, options) => invoke('plugin:fs|write_file', { path, data: bytes(data), options: options || {} });
  api.fs.writeTextFile = (path, data, options) =>
    invoke('plugin:fs|write_text_file', { path, data: String(data), options: options || {} });
  api.fs.rename = (oldPath, newPath) => invoke('plugin:fs|rename', { oldPath, newPath });
  api.fs.copyFile = (fromPath, toPath) => invoke('plugin:fs|copy_file', { fromPath, toPath });
  api.fs.truncate = (path, len) => invoke('plugin:fs|truncate', { path, len: len || 0 });
  api.process.exit = (code) => invoke('plugin:process|exit', { code: code || 0 });
  api.opener = {
    openUrl: (url) => invoke('plugin:opener|open_url', { url }),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
  };
  api.shell = { open: (path) => invoke('plugin:shell|open', { path }) };
  api.store = {};
  for (const op of ['load', 'get_store', 'get', 'set', 'has', 'delete', 'clear', 'reset', 'keys', 'values',
    'entries', 'length', 'reload', 'save']) api.store[op] = call('store', op);
  api.updater = {
    async check(options) {
      const found = await invoke('plugin:updater|check', options || {});
      if (!found) return null;
      return Object.assign({}, found, {
        downloadAndInstall(onEvent) {
          const handler = api.core.transformCallback((event) => { if (onEvent) onEvent(event); });
          return invoke('plugin:updater|download_and_install', { rid: found.rid, onEvent: handler });
        },
      });
    },
  };
  // Links meant for a new window (target _blank, or Ctrl/Shift held) to web,
  // mail or phone addresses open in the system's handler, not in the view.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a || !(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    api.opener.openUrl(url.href).catch((err) => console.error('open link:', err));
  });
})();
)JS";

}  // namespace

// Builds the script for one window, because the label is fixed inside it: getCurrentWindow()
// returns a handle whose operations carry that label. The result must run before the plug-ins'
// script, which gives up when the global object is missing. Listening registers the callback first
// and then sends the listen command, so an event that arrives before the answer already finds its
// handler; a failed command removes the callback again.
std::string core_page_api(const std::string& window_label) {
  // Works on a copy, so the shared template keeps its marker for the next window.
  std::string script = kCore;
  // Has to be spelled exactly as in the template. If the marker were missing, find() would return
  // npos and replace() would throw std::out_of_range. One replacement is enough because the
  // template holds the marker once, and a label that happens to contain the same text is not
  // expanded again.
  const std::string marker = "__LABEL__";
  script.replace(script.find(marker), marker.size(), Json(window_label).dump(-1, ' ', true));
  return script;
}

// Needs no substitution, so the text is the same for every window. It extends the object made by
// the core script, which is possible because only the global property is read-only, not the object
// behind it. A second run stops at the check for api.dialog, which keeps the click listener from
// being added twice. Functions cannot travel in JSON, so downloadAndInstall registers its progress
// handler with transformCallback and sends the number; progress then comes back through the same
// event() entry as other callbacks.
std::string plugin_page_apis() { return kPlugins; }

}  // namespace pelnara::shell::detail
