/*
 * Turns a named call from the page into a typed call of a registered body. The catalogue text is
 * parsed once into entries; Registry collects bodies and record checks against those names, and
 * Dispatcher joins both into tables that stay constant afterwards. For each call, dispatch looks
 * up the name and picks the thread, then run decodes the arguments, calls the body and answers.
 * Registration therefore has to be finished before the Dispatcher is constructed.
 */
#include "dispatcher/dispatcher.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "pelnara/base/result.hpp"

namespace pelnara::dispatcher {

namespace generated {
extern const char* const kCatalogueJson;
}

namespace {

// The type words a catalogue may use. A new ArgType needs a word here as well as a case in
// check_value, otherwise parse_catalogue refuses the entries that use it.
Result<ArgType> type_from_name(const std::string& name) {
  static const std::map<std::string, ArgType> names = {
      {"text", ArgType::Text},           {"boolean", ArgType::Boolean},
      {"number", ArgType::Number},       {"int32", ArgType::Int32},
      {"text_list", ArgType::TextList},  {"json", ArgType::AnyJson},
      {"retouch_settings", ArgType::RetouchSettings}, {"album_record", ArgType::AlbumRecord}};
  auto it = names.find(name);
  if (it == names.end()) return fail("unknown argument type \"" + name + "\"");
  return it->second;
}

// What the value is, for the mismatch text: `invalid type: <this>, expected ...`.
std::string describe(const Json& value) {
  // dump() writes the value back as JSON, so a string arrives already quoted, while 5 gives
  // integer `5`. Arrays and objects are named by kind only, which keeps their contents out of the
  // message.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string mismatch(const Json& value, const char* expected) {
  return "invalid type: " + describe(value) + ", expected " + expected;
}

// Checks one present, non-null value against its declared type; the JSON
// reader's description of the mismatch on failure.
Result<void> check_value(ArgType type, const Json& value, const std::map<ArgType, RecordCheck>& record_checks) {
  switch (type) {
    case ArgType::Text:
      if (!value.is_string()) return fail(mismatch(value, "a string"));
      return {};
    case ArgType::Boolean:
      if (!value.is_boolean()) return fail(mismatch(value, "a boolean"));
      return {};
    case ArgType::Number:
      if (!value.is_number()) return fail(mismatch(value, "f64"));
      return {};
    case ArgType::Int32: {
      // is_number also accepts floats, so they are excluded explicitly; 3.0 is refused although it
      // has no fraction.
      if (value.is_number_float() || !value.is_number()) return fail(mismatch(value, "i32"));
      // Unsigned values are compared as unsigned. Read as a signed 64-bit number,
      // 18446744073709551615 would turn into -1 and pass the range test.
      bool in_range = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max())
                          : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
      if (!in_range) return fail("invalid value: integer `" + value.dump() + "`, expected i32");
      return {};
    }
    case ArgType::TextList:
      if (!value.is_array()) return fail(mismatch(value, "a sequence"));
      for (const auto& item : value) {
        // The message describes the offending item, not the list: ["a", 5] gives "invalid type:
        // integer `5`, expected a string".
        if (!item.is_string()) return fail(mismatch(item, "a string"));
      }
      return {};
    case ArgType::AnyJson: return {};
    case ArgType::RetouchSettings:
    case ArgType::AlbumRecord: {
      // The retouch record also comes as the array of its values, in order.
      const bool array_form = type == ArgType::RetouchSettings && value.is_array();
      if (!value.is_object() && !array_form) return fail(mismatch(value, "a map"));
      auto it = record_checks.find(type);
      // Without a registered check, or with an empty one, the shape test above is the whole test.
      if (it != record_checks.end() && it->second) return it->second(value);
      return {};
    }
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return fail("unsupported argument type");
}

// Resolves one parameter to its JSON value, with null standing for an optional one that is absent.
// The order matters: absence is settled before the iterator is dereferenced, and null before the
// type check.
Result<Json> decode_one(const CatalogueEntry& entry, const Param& param, const Json& args,
                        const std::map<ArgType, RecordCheck>& record_checks) {
  // Arguments that are not an object count as having no keys, so a command without required
  // parameters still decodes when the page sends null.
  auto it = args.is_object() ? args.find(param.key) : args.end();
  bool absent = !args.is_object() || it == args.end();
  if (absent && param.required) {
    return fail(invalid_args_text(entry.name, param.key, missing_key_text(entry.name, param.key)));
  }
  if (absent || (it->is_null() && !param.required)) return Json(nullptr);
  // A required value of null: only "any JSON" takes it as a value.
  if (it->is_null() && param.type == ArgType::AnyJson) return Json(nullptr);
  // A required null of another type gets this far and fails as a mismatch, for example "invalid
  // type: null, expected a string".
  auto checked = check_value(param.type, *it, record_checks);
  if (!checked) return fail(invalid_args_text(entry.name, param.key, checked.error()));
  return *it;
}

}  // namespace

// Strict on purpose of wiring: the first malformed entry fails the whole document, so callers get
// a complete list or an error and no partial result.
Result<std::vector<CatalogueEntry>> parse_catalogue(std::string_view json_text) {
  // The last argument turns exceptions off; a syntax error then yields a discarded value, which
  // the next test catches.
  Json doc = Json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("commands") || !doc["commands"].is_array()) {
    return fail("catalogue: not an object with a \"commands\" list");
  }
  std::vector<CatalogueEntry> out;
  std::map<std::string, bool> seen;
  for (const auto& item : doc["commands"]) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("mode") ||
        !item["mode"].is_string() || !item.contains("params") || !item["params"].is_array()) {
      return fail("catalogue: malformed entry " + item.dump());
    }
    CatalogueEntry entry;
    entry.name = item["name"].get<std::string>();
    // emplace reports false for a key already in the map, so one call both records the name and
    // detects a repeat.
    if (entry.name.empty() || !seen.emplace(entry.name, true).second) {
      return fail("catalogue: empty or repeated name \"" + entry.name + "\"");
    }
    const auto mode = item["mode"].get<std::string>();
    if (mode != "inline" && mode != "task") return fail("catalogue: unknown mode of " + entry.name);
    entry.mode = mode == "inline" ? Mode::Inline : Mode::Task;
    for (const auto& p : item["params"]) {
      if (!p.is_object() || !p.contains("key") || !p["key"].is_string() || !p.contains("type") ||
          !p["type"].is_string() || !p.contains("required") || !p["required"].is_boolean()) {
        return fail("catalogue: malformed parameter of " + entry.name);
      }
      auto type = type_from_name(p["type"].get<std::string>());
      if (!type) return fail("catalogue: " + entry.name + ": " + type.error());
      entry.params.push_back({p["key"].get<std::string>(), *type, p["required"].get<bool>()});
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The static is initialised on first use, and the language makes that initialisation thread-safe.
// The vector is constant from then on, so Dispatcher can keep pointers to its elements for the
// rest of the run. A document that does not parse throws std::logic_error.
const std::vector<CatalogueEntry>& catalogue() {
  static const std::vector<CatalogueEntry> entries = [] {
    auto parsed = parse_catalogue(generated::kCatalogueJson);
    if (!parsed) throw std::logic_error(parsed.error());
    return std::move(*parsed);
  }();
  return entries;
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(key);
  return out;
}

// Builds a throwaway entry with a single required list parameter, so the checks and error texts
// are those of a dispatched command. A null value fails too, as "expected a sequence".
Result<std::vector<std::string>> string_list_arg(const Json& args, std::string_view command, std::string_view key) {
  CatalogueEntry entry{std::string(command), {{std::string(key), ArgType::TextList, true}}, Mode::Inline};
  auto value = decode_one(entry, entry.params[0], args, {});
  if (!value) return fail(value.error());
  return value->get<std::vector<std::string>>();
}

// Walks the declared parameters in order, so with several bad arguments the first declared one is
// reported. Keys the page sent but the entry does not declare are ignored.
Result<Args> decode_args(const CatalogueEntry& entry, const Json& args,
                         const std::map<ArgType, RecordCheck>& record_checks) {
  std::map<std::string, Json, std::less<>> values;
  for (const auto& param : entry.params) {
    auto value = decode_one(entry, param, args, record_checks);
    if (!value) return fail(value.error());
    // An absent optional key is left out; "any JSON" keeps its null.
    if (value->is_null() && param.type != ArgType::AnyJson) continue;
    values.emplace(param.key, std::move(*value));
  }
  return Args(std::move(values));
}

// --- Args ---

const Json& Args::at(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("argument " + std::string(key) + " was not decoded");
  return it->second;
}

// For an "any JSON" parameter this is true even when the page left the key out, because
// decode_args stores its null. For the other types, true means a non-null value arrived.
bool Args::has(std::string_view key) const { return values_.find(key) != values_.end(); }

std::string Args::text(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_string()) throw std::logic_error("argument " + std::string(key) + " is not a text");
  return v.get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_boolean()) throw std::logic_error("argument " + std::string(key) + " is not a boolean");
  return v.get<bool>();
}

double Args::number(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_number()) throw std::logic_error("argument " + std::string(key) + " is not a number");
  return v.get<double>();
}

// The cast does not check the range itself; it relies on the int32 test in check_value. A key
// declared "number" may also hold an integer but has not been through that test.
std::int32_t Args::int32(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_number_integer()) throw std::logic_error("argument " + std::string(key) + " is not an integer");
  return static_cast<std::int32_t>(v.get<std::int64_t>());
}

std::vector<std::string> Args::text_list(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_array()) throw std::logic_error("argument " + std::string(key) + " is not a list");
  return v.get<std::vector<std::string>>();
}

// The result is a reference into this Args, or to a shared static null, so it must not be kept
// longer than the Args. Unlike the typed getters, an unknown key gives null here instead of
// throwing.
const Json& Args::json(std::string_view key) const {
  static const Json null_value;
  auto it = values_.find(key);
  return it == values_.end() ? null_value : it->second;
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}

std::optional<std::vector<std::string>> Args::optional_text_list(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return text_list(key);
}

// --- Registry ---

void Registry::add(const std::string& name, Body body, Waits waits) {
  // The name is checked against the catalogue at registration, so a misspelt one stops the wiring
  // rather than leaving a body that no call could reach.
  bool known = false;
  for (const auto& entry : catalogue()) known = known || entry.name == name;
  if (!known) throw std::logic_error("no command " + name + " in the catalogue");
  if (!body) throw std::logic_error("empty body for command " + name);
  if (!bodies_.emplace(name, Registered{std::move(body), waits}).second) throw std::logic_error("command " + name + " registered twice");
}

// Assignment replaces an earlier check for the same type, whereas a repeated body in add throws.
void Registry::add_record_type(ArgType type, RecordCheck check) { record_checks_[type] = std::move(check); }

bool Registry::has(std::string_view name) const { return bodies_.find(name) != bodies_.end(); }

// The names come out sorted, since they follow the map's key order and not the order of
// registration.
std::vector<std::string> Registry::registered_names() const {
  std::vector<std::string> out;
  for (const auto& [name, body] : bodies_) out.push_back(name);
  return out;
}

// --- Dispatcher ---

struct Dispatcher::Shared {
  struct Command {
    // Not owned; points into catalogue(), which outlives the dispatcher's tasks.
    const CatalogueEntry* entry;
    Body body;  // empty until its module registers it
    Waits waits = Waits::OnItself;
  };
  std::map<std::string, Command, std::less<>> commands;
  std::map<ArgType, RecordCheck> record_checks;

  // Decodes, runs and answers one call; never throws.
  void run(const Command& command, const shell::CommandCall& call) const {
    const auto& reply = call.reply;
    try {
      // Decoding comes before the test for a body, so bad arguments are reported even for a
      // command that nothing registered.
      auto args = decode_args(*command.entry, call.args, record_checks);
      if (!args) {
        reply.reject(args.error());
        return;
      }
      if (!command.body) {
        reply.reject("Command " + command.entry->name + " is not available in this build");
        return;
      }
      CommandContext context{*call.app, call.window_label};
      Outcome outcome = command.body(*args, context);
      if (outcome) {
        reply.resolve(std::move(*outcome));
      } else {
        reply.reject(std::move(outcome.error()));
      }
    } catch (const std::exception& e) {
      // The logic_error of an Args getter also ends here, for example "command x failed: argument
      // y was not decoded".
      reply.reject("command " + command.entry->name + " failed: " + e.what());
    } catch (...) {
      reply.reject("command " + command.entry->name + " failed");
    }
  }
};

// Takes the registry by value so that bodies can be moved out of it. The loop runs over the
// catalogue, not over the registered bodies, so a command without a body still gets an entry, and
// run can then answer for it.
Dispatcher::Dispatcher(Registry registry) {
  auto shared = std::make_shared<Shared>();
  for (const auto& entry : catalogue()) {
    Shared::Command command{&entry, {}};
    auto it = registry.bodies_.find(entry.name);
    if (it != registry.bodies_.end()) {
      command.body = std::move(it->second.body);
      command.waits = it->second.waits;
    }
    shared->commands.emplace(entry.name, std::move(command));
  }
  shared->record_checks = std::move(registry.record_checks_);
  // From here the tables are reached through a pointer to const, which lets worker threads read
  // them without a lock.
  shared_ = std::move(shared);
}

bool Dispatcher::dispatch(shell::CommandCall call) const {
  // Whole-name, byte-for-byte lookup: no trimming or case folding.
  auto it = shared_->commands.find(call.name);
  // False leaves the call unanswered for the shell to deal with; no reply may be sent on this
  // path.
  if (it == shared_->commands.end()) return false;
  const auto& command = it->second;
  // An inline command runs to its end on the caller's thread, and its Waits value is not
  // consulted.
  if (command.entry->mode == Mode::Inline) {
    shared_->run(command, call);
    return true;
  }
  // The task owns the call; the shared tables live as long as any task.
  auto shared = shared_;
  // Copied out first, because call is moved into the task on the next line.
  auto* app = call.app;
  // command is captured by reference to a map element; the captured shared pointer keeps that map,
  // and so the reference, alive until the task is gone.
  auto task = [shared, &command, call = std::move(call)] { shared->run(command, call); };
  if (command.waits == Waits::OnOtherProgram) app->spawn_blocking(std::move(task));
  else app->spawn(std::move(task));
  return true;
}

// The lambda holds its own copy of the Dispatcher, which shares the tables, so the handler keeps
// working after this object is destroyed.
shell::CommandHandler Dispatcher::handler() const {
  auto self = *this;
  return [self](shell::CommandCall call) { return self.dispatch(std::move(call)); };
}

}  // namespace pelnara::dispatcher
