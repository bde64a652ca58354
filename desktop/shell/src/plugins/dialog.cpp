// File dialogs: the shell's own (GtkFileChooserNative, or the headless
// script), or the program named by PELNARA_DIALOG_PROGRAM, so that
// end-to-end tests can answer for the user.
#include <cctype>
#include <cstdlib>
#include <future>

#include "pelnara/shell/plugins.hpp"
#include "run_program.hpp"

namespace pelnara::shell {

namespace {

// The names used in the JSON request that the dialog program receives.
const char* kind_name(FileDialogRequest::Kind kind) {
  switch (kind) {
    case FileDialogRequest::Kind::OpenFile: return "openFile";
    case FileDialogRequest::Kind::OpenFiles: return "openFiles";
    case FileDialogRequest::Kind::OpenFolder: return "openFolder";
    case FileDialogRequest::Kind::Save: return "save";
  }
  return "openFile";
}

// The program's standard output: nothing (cancel), null, one path or a list.
Result<DialogAnswer> parse_program_answer(const std::string& out) {
  bool blank = true;
  for (char c : out) blank = blank && std::isspace(static_cast<unsigned char>(c));
  if (blank) return DialogAnswer();
  // Parsing does not throw here: malformed text gives a discarded value, which is neither null,
  // text nor a list and so fails at the list check below.
  Json value = Json::parse(out, nullptr, false);
  if (value.is_null()) return DialogAnswer();
  // One path becomes a list of one, so "/a/b" and ["/a/b"] are read alike.
  if (value.is_string()) value = Json::array({value});
  if (!value.is_array()) return fail("the dialog program answered neither paths nor nothing");
  std::vector<std::filesystem::path> paths;
  for (const auto& v : value) {
    if (!v.is_string()) return fail("the dialog program answered a path that is not text");
    paths.emplace_back(v.get<std::string>());
  }
  // An empty list counts as a cancel, so an answer from here that holds paths holds at least one.
  if (paths.empty()) return DialogAnswer();
  return DialogAnswer(std::move(paths));
}

// Passes the request as a single JSON argument and reads the answer from standard output. A cancel
// must come with exit status 0; any other status is an error, whatever was printed.
Result<DialogAnswer> run_dialog_program(const std::string& program, const FileDialogRequest& request) {
  std::string out;
  auto status = detail::run_program(program, {request.to_json().dump()}, &out);
  if (!status) return fail(status.error());
  if (*status != 0) return fail("the dialog program failed with exit status " + std::to_string(*status));
  return parse_program_answer(out);
}

// Lets errors and cancels through unchanged. Paths must be absolute and are normalised by text
// alone, so /a/../b becomes /b; one relative path fails the whole answer.
Result<DialogAnswer> checked(Result<DialogAnswer> answer) {
  if (!answer || !*answer) return answer;
  for (auto& p : **answer) {
    if (!p.is_absolute()) return fail("the dialog answered a path that is not absolute: " + p.string());
    p = p.lexically_normal();
  }
  return answer;
}

// Adds the picked paths to the file-system scope, which the fs plug-in checks. The flag is true
// for a folder pick and false for files and save targets. A cancel adds nothing.
void remember_picked(App& app, const FileDialogRequest& request, const DialogAnswer& answer) {
  if (!answer) return;
  for (const auto& p : *answer) {
    app.capability().fs_scope().allow_picked(p, request.kind == FileDialogRequest::Kind::OpenFolder);
  }
}

}  // namespace

// The owner window is left out, and defaultPath is null when none was given, so the key is always
// present.
Json FileDialogRequest::to_json() const {
  Json list = Json::array();
  for (const auto& f : filters) list.push_back({{"name", f.name}, {"extensions", f.extensions}});
  Json out = {{"kind", kind_name(kind)}, {"title", title}, {"filters", list}};
  out["defaultPath"] = default_path ? Json(*default_path) : Json();
  return out;
}

// Makes a glob that ignores letter case: png becomes *.[pP][nN][gG], and mp3 becomes *.[mM][pP]3.
// Glob characters go into brackets so that they match themselves: * becomes *.[*].
std::string extension_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += char(std::tolower(u));
      out += char(std::toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Returns without waiting; done gets the answer later from a spawned task on either route. Picked
// paths are remembered before done runs, so the caller can use them at once. The tasks hold a
// plain App pointer, so the App must outlive them.
void pick(App& app, FileDialogRequest request, DialogDone done) {
  App* a = &app;
  const char* program = std::getenv("PELNARA_DIALOG_PROGRAM");
  if (program && *program) {
    app.spawn([a, program = std::string(program), request = std::move(request), done = std::move(done)] {
      auto answer = checked(run_dialog_program(program, request));
      if (answer) remember_picked(*a, request, *answer);
      done(std::move(answer));
    });
    return;
  }
  app.run_on_main([a, request = std::move(request), done = std::move(done)]() mutable {
    // The callback needs the request after this lambda has ended, so it shares a copy.
    auto shared_request = std::make_shared<FileDialogRequest>(request);
    a->present_file_dialog(request, [a, shared_request, done = std::move(done)](DialogAnswer answer) {
      // Answer off the main loop: the caller may block on it.
      a->spawn([a, shared_request, done, answer = std::move(answer)]() mutable {
        auto result = checked(std::move(answer));
        if (result) remember_picked(*a, *shared_request, *result);
        done(std::move(result));
      });
    });
  });
}

Result<DialogAnswer> pick_blocking(App& app, FileDialogRequest request) {
  // The shell's own dialog is shown from the main loop, so waiting on that loop would block the
  // dialog it waits for.
  if (app.on_main_thread()) return fail("a dialog cannot be awaited on the main loop");
  // Shared because the callback is copied on its way through pick(), and a promise cannot be
  // copied.
  auto promise = std::make_shared<std::promise<Result<DialogAnswer>>>();
  auto answer = promise->get_future();
  pick(app, std::move(request), [promise](Result<DialogAnswer> result) { promise->set_value(std::move(result)); });
  return answer.get();
}

namespace {

// The page's options: {title, defaultPath, filters: [{name, extensions}], multiple, directory}.
Result<FileDialogRequest> request_from_page(const Json& args, bool save, const std::string& window) {
  Json options = args.value("options", Json::object());
  if (!options.is_object()) return fail("dialog options must be an object");
  FileDialogRequest r;
  r.owner = window;
  // A title or default path of the wrong type is ignored, whereas malformed filters below reject
  // the request.
  if (options.contains("title") && options["title"].is_string()) r.title = options["title"].get<std::string>();
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    r.default_path = options["defaultPath"].get<std::string>();
  }
  bool directory = options.value("directory", false) == true;
  bool multiple = options.value("multiple", false) == true;
  // Save wins over directory, and directory over multiple: asking for both of the latter opens a
  // single-folder dialog.
  r.kind = save ? FileDialogRequest::Kind::Save
                : directory ? FileDialogRequest::Kind::OpenFolder
                : multiple  ? FileDialogRequest::Kind::OpenFiles
                            : FileDialogRequest::Kind::OpenFile;
  if (options.contains("filters") && !options["filters"].is_null()) {
    if (!options["filters"].is_array()) return fail("dialog filters must be a list");
    for (const auto& f : options["filters"]) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) {
        return fail("a dialog filter needs a list of extensions");
      }
      DialogFilter filter;
      filter.name = f.value("name", std::string());
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) return fail("a filter extension must be text");
        filter.extensions.push_back(e.get<std::string>());
      }
      r.filters.push_back(std::move(filter));
    }
  }
  return r;
}

// Resolves with null on a cancel, a list for OpenFiles and a single path for the other kinds.
void page_dialog(Invocation& in, bool save) {
  auto request = request_from_page(in.args, save, in.window_label);
  if (!request) return (void)in.reply.reject(request.error());
  // Read before the request is moved into pick().
  bool list = request->kind == FileDialogRequest::Kind::OpenFiles;
  pick(*in.app, std::move(*request), [reply = in.reply, list](Result<DialogAnswer> answer) {
    if (!answer) return (void)reply.reject(answer.error());
    if (!*answer) return (void)reply.resolve(nullptr);
    Json paths = Json::array();
    for (const auto& p : **answer) paths.push_back(p.string());
    // Taking paths[0] relies on the answer holding at least one path.
    reply.resolve(list ? paths : paths[0]);
  });
}

}  // namespace

Plugin dialog_plugin() {
  Plugin p{"dialog", "dialog", {}, {}, {}};
  p.operations["open"] = [](Invocation in) { page_dialog(in, false); };
  p.operations["save"] = [](Invocation in) { page_dialog(in, true); };
  return p;
}

}  // namespace pelnara::shell
