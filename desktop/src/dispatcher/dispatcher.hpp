// The application command dispatcher.
//
// The catalogue (desktop/config/commands.json, built into the program) names
// every application command with its declared page arguments and its mode.
// A module supplies a command's body by registering it under the command's
// name; the dispatcher decodes and type-checks the arguments before the body
// runs, so a body only reads values that are already of the declared type.
//
// How a module plugs in:
//
//   // <module>/commands.cpp, built by the module's own CMakeLists.txt
//   void register_commands(pelnara::dispatcher::Registry& registry) {
//     registry.add("get_title", [](const Args& args, const CommandContext& ctx) -> Outcome {
//       ...
//       return nlohmann::json("text");  // success
//       return pelnara::fail("...");    // failure text
//     });
//   }
//
// and, for a new module, one call of <module>::register_commands in
// program::program_commands() (program/program_commands.cpp), which program/run.cpp
// hands the shell.
//
// Argument types in the catalogue: "text", "boolean", "number" (a JSON
// integer is accepted), "int32" (no fractions, in range), "text_list",
// "json" (anything, null included), and the records "retouch_settings" and
// "album_record", which must be JSON objects and are checked further by the
// decoder their owner registers with Registry::add_record_type.
//
// A command of the catalogue without a registered body answers
// "Command <name> is not available in this build" (after its arguments
// decoded), a name outside the catalogue is not handled (the shell answers
// "Command <name> not found"). Inline bodies run on the calling (main)
// thread, task bodies on the shell's worker pool, or on its pool for
// blocking waits when registered as waiting on another program; either way
// the call gets exactly one answer, and an exception escaping a body becomes
// its failure.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"
#include "pelnara/shell/command.hpp"

namespace pelnara::dispatcher {

using Json = nlohmann::json;
using Outcome = Result<Json>;

enum class ArgType { Text, Boolean, Number, Int32, TextList, AnyJson, RetouchSettings, AlbumRecord };
enum class Mode { Inline, Task };
// What a task body waits for: only its own work, or another program (the
// Engine, the cloud, a browser opener) that may take as long as it likes.
enum class Waits { OnItself, OnOtherProgram };

struct Param {
  std::string key;
  ArgType type = ArgType::Text;
  bool required = true;
};

struct CatalogueEntry {
  std::string name;
  std::vector<Param> params;  // declaration order
  Mode mode = Mode::Inline;
};

// The catalogue built into the program (parsed once; never fails at run
// time: a malformed catalogue fails the build's tests).
const std::vector<CatalogueEntry>& catalogue();
// Parses a catalogue document (the form of commands.json).
Result<std::vector<CatalogueEntry>> parse_catalogue(std::string_view json_text);

// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);
// "command <command> missing required key <key>"
std::string missing_key_text(std::string_view command, std::string_view key);

// Decodes args[key] as a list of texts: present and a JSON array of texts,
// otherwise the invalid-args text for that command and key.
Result<std::vector<std::string>> string_list_arg(const Json& args, std::string_view command, std::string_view key);

// Decoded arguments of one call: every declared key that is present and not
// null, already of its declared type. Reading a key the command does not
// declare, or as another type, is a programming error (std::logic_error).
class Args {
 public:
  Args() = default;
  explicit Args(std::map<std::string, Json, std::less<>> values) : values_(std::move(values)) {}

  bool has(std::string_view key) const;
  std::string text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::int32_t int32(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  // Any JSON value or a record; null when an optional key was absent.
  const Json& json(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_text_list(std::string_view key) const;

 private:
  const Json& at(std::string_view key) const;
  std::map<std::string, Json, std::less<>> values_;
};

// What a body gets besides its arguments. Managed states come from
// app.state<T>().
struct CommandContext {
  shell::App& app;
  std::string window_label;  // the calling window
};

using Body = std::function<Outcome(const Args& args, const CommandContext& context)>;
// Checks a record value (already known to be an object); answers the
// mismatch text on failure.
using RecordCheck = std::function<Result<void>(const Json& value)>;

class Registry {
 public:
  // Registers the body of a catalogue command; a name outside the catalogue
  // or registered twice throws std::logic_error (a wiring fault).
  void add(const std::string& name, Body body, Waits waits = Waits::OnItself);
  void add_record_type(ArgType type, RecordCheck check);

  bool has(std::string_view name) const;
  std::vector<std::string> registered_names() const;

 private:
  friend class Dispatcher;
  struct Registered {
    Body body;
    Waits waits;
  };
  std::map<std::string, Registered, std::less<>> bodies_;
  std::map<ArgType, RecordCheck> record_checks_;
};

// Decodes one call's page arguments against an entry: the decoded values, or
// the invalid-args text of the first argument that fails.
Result<Args> decode_args(const CatalogueEntry& entry, const Json& args,
                         const std::map<ArgType, RecordCheck>& record_checks = {});

class Dispatcher {
 public:
  explicit Dispatcher(Registry registry);
  // The shell's command handler: handled when the name is in the catalogue.
  bool dispatch(shell::CommandCall call) const;
  shell::CommandHandler handler() const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace pelnara::dispatcher
