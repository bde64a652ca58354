// The key-value store: JSON objects kept in files under the application-data
// folder, each replaced atomically on save.
#include <mutex>

#include "pelnara/base/file_io.hpp"
#include "pelnara/shell/plugins.hpp"

namespace pelnara::shell {

namespace fs = std::filesystem;

namespace {

// data is the working copy that the operations read and change. It can be ahead of the file when
// auto_save is off, until a save.
struct Store {
  fs::path file;
  Json defaults = Json::object();
  bool auto_save = true;
  Json data = Json::object();
};

// The mutex guards both maps and the contents of the stores, as the operations hold it for their
// whole run. A load adds to both maps together, and ids count up from 1 without reuse.
struct Stores {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Store>> by_rid;
  std::map<fs::path, std::uint64_t> by_file;
  std::uint64_t next_rid = 1;
};

// A store's name is a relative path below the application-data folder.
Result<fs::path> store_file(App& app, const Json& args) {
  if (!args.contains("path") || !args["path"].is_string()) return fail("missing store path");
  fs::path name(args["path"].get<std::string>());
  if (name.empty() || name.is_absolute()) return fail("forbidden path: " + name.string());
  // Checked after normalising, so "a/../b.json" passes as "b.json", while "a/../../b" becomes
  // "../b" and is refused.
  for (const auto& part : name.lexically_normal()) {
    if (part == "..") return fail("forbidden path: " + name.string());
  }
  auto folder = app.app_data_dir();
  if (!folder) return fail("the application-data folder is not known");
  // Normalised so that two spellings of one path find the same entry in by_file.
  return (*folder / name).lexically_normal();
}

// A missing file counts as an empty store. An unreadable or malformed one is an error, so load
// hands out no id for it and no later save can replace it with defaults.
Result<Json> read_store(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  auto text = base::read_file(file);
  if (!text) return fail("failed to read store " + file.string() + ": " + text.error());
  Json data = Json::parse(*text, nullptr, false);
  if (!data.is_object()) return fail("store " + file.string() + " does not hold a JSON object");
  return data;
}

Result<void> save_store(const Store& store) {
  std::error_code ec;
  fs::create_directories(store.file.parent_path(), ec);
  if (ec) return fail("failed to create " + store.file.parent_path().string() + ": " + ec.message());
  // Mode 0600 leaves the file to its owner. The replace handler keeps dump from throwing on
  // strings that are not valid UTF-8.
  auto written = base::write_file_atomic(store.file, store.data.dump(2, ' ', false, Json::error_handler_t::replace),
                                         {0600, false, false});
  if (!written) return fail("failed to save store " + store.file.string() + ": " + written.error());
  return {};
}

using Body = std::function<Result<Json>(Store& store, const Json& args)>;

}  // namespace

Plugin store_plugin() {
  Plugin p{"key-value-store", "store", {}, {}, {}};
  auto stores = std::make_shared<Stores>();
  auto& ops = p.operations;

  ops["load"] = [stores](Invocation in) {
    auto file = store_file(*in.app, in.args);
    if (!file) return (void)in.reply.reject(file.error());
    std::lock_guard lock(stores->mutex);
    // A store that is already loaded keeps its data and settings; the options of this call are
    // ignored.
    if (auto it = stores->by_file.find(*file); it != stores->by_file.end()) return (void)in.reply.resolve(it->second);
    auto store = std::make_shared<Store>();
    store->file = *file;
    Json options = in.args.value("options", Json::object());
    if (options.is_object()) {
      if (options.contains("defaults") && options["defaults"].is_object()) store->defaults = options["defaults"];
      // Only a literal false turns saving off; 0 or null leaves it on.
      if (options.contains("autoSave") && options["autoSave"] == false) store->auto_save = false;
    }
    auto data = read_store(*file);
    if (!data) return (void)in.reply.reject(data.error());
    store->data = store->defaults;
    // Values from the file win over defaults, top-level key by key: defaults {a:1, b:2} and file
    // {b:3} give {a:1, b:3}. Nested objects are replaced whole, not merged.
    store->data.update(*data);
    auto rid = stores->next_rid++;
    stores->by_rid[rid] = store;
    stores->by_file[*file] = rid;
    in.reply.resolve(rid);
  };
  // Answers null for a store that has not been loaded, even if its file exists.
  ops["get_store"] = [stores](Invocation in) {
    auto file = store_file(*in.app, in.args);
    if (!file) return (void)in.reply.reject(file.error());
    std::lock_guard lock(stores->mutex);
    auto it = stores->by_file.find(*file);
    in.reply.resolve(it == stores->by_file.end() ? Json() : Json(it->second));
  };

  // Wraps a body with the steps the id-based operations share: find the store by rid, run the body
  // under the lock, save if needed, answer. Pass true for changes when the body alters data that
  // should reach the file. A body must not take the mutex itself, as it is not recursive.
  auto on_store = [stores](bool changes, Body body) -> OperationHandler {
    return [stores, changes, body](Invocation in) {
      if (!in.args.contains("rid") || !in.args["rid"].is_number_unsigned()) {
        return (void)in.reply.reject("missing store resource id");
      }
      std::lock_guard lock(stores->mutex);
      auto it = stores->by_rid.find(in.args["rid"].get<std::uint64_t>());
      if (it == stores->by_rid.end()) return (void)in.reply.reject("unknown store resource id");
      Store& store = *it->second;
      auto out = body(store, in.args);
      if (!out) return (void)in.reply.reject(out.error());
      // Saved before the answer, so a resolved change is already in the file. If saving fails the
      // call is rejected, but the change stays in memory.
      if (changes && store.auto_save) {
        if (auto saved = save_store(store); !saved) return (void)in.reply.reject(saved.error());
      }
      in.reply.resolve(std::move(*out));
    };
  };
  auto key_of = [](const Json& a) -> Result<std::string> {
    if (!a.contains("key") || !a["key"].is_string()) return fail("missing store key");
    return a["key"].get<std::string>();
  };

  ops["get"] = on_store(false, [key_of](Store& s, const Json& a) -> Result<Json> {
    auto key = key_of(a);
    if (!key) return fail(key.error());
    bool found = s.data.contains(*key);
    // The second element tells a stored null from a missing key.
    return Json::array({found ? s.data[*key] : Json(), found});
  });
  ops["set"] = on_store(true, [key_of](Store& s, const Json& a) -> Result<Json> {
    auto key = key_of(a);
    if (!key) return fail(key.error());
    // A call without a value stores null under the key.
    s.data[*key] = a.value("value", Json());
    return Json();
  });
  ops["has"] = on_store(false, [key_of](Store& s, const Json& a) -> Result<Json> {
    auto key = key_of(a);
    if (!key) return fail(key.error());
    return s.data.contains(*key);
  });
  ops["delete"] = on_store(true, [key_of](Store& s, const Json& a) -> Result<Json> {
    auto key = key_of(a);
    if (!key) return fail(key.error());
    // True if the key was there. With auto_save on, the file is written either way.
    return s.data.erase(*key) > 0;
  });
  ops["clear"] = on_store(true, [](Store& s, const Json&) -> Result<Json> {
    s.data = Json::object();
    return Json();
  });
  // Goes back to the defaults given at load, whereas clear empties the store of those too.
  ops["reset"] = on_store(true, [](Store& s, const Json&) -> Result<Json> {
    s.data = s.defaults;
    return Json();
  });
  ops["keys"] = on_store(false, [](Store& s, const Json&) -> Result<Json> {
    Json out = Json::array();
    for (auto it = s.data.begin(); it != s.data.end(); ++it) out.push_back(it.key());
    return out;
  });
  ops["values"] = on_store(false, [](Store& s, const Json&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& v : s.data) out.push_back(v);
    return out;
  });
  ops["entries"] = on_store(false, [](Store& s, const Json&) -> Result<Json> {
    Json out = Json::array();
    for (auto it = s.data.begin(); it != s.data.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
    return out;
  });
  ops["length"] = on_store(false, [](Store& s, const Json&) -> Result<Json> { return s.data.size(); });
  // Drops unsaved changes. The file is read before data is touched, so a failed read leaves the
  // store as it was. Nothing is written, since the data has just come from the file.
  ops["reload"] = on_store(false, [](Store& s, const Json&) -> Result<Json> {
    auto data = read_store(s.file);
    if (!data) return fail(data.error());
    s.data = s.defaults;
    s.data.update(*data);
    return Json();
  });
  // Passes false because the body writes the file itself, whatever auto_save says.
  ops["save"] = on_store(false, [](Store& s, const Json&) -> Result<Json> {
    if (auto saved = save_store(s); !saved) return fail(saved.error());
    return Json();
  });
  return p;
}

}  // namespace pelnara::shell
