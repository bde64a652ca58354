// The shell's plug-ins on the headless shell: opener scope, dialogs and the
// picked-path rule, file-system scope and listing, child processes,
// single-instance hand-over, key-value store and scheme registration.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "pelnara/base/file_io.hpp"
#include "pelnara/shell/plugins.hpp"
#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "program/startup.hpp"
#include "test_support.hpp"

namespace pelnara::testing {
namespace {

namespace fs = std::filesystem;
using shell::ChildEvent;
using shell::FileDialogRequest;

// Writes an executable shell script, replacing one of the same name. The temporary stream closes
// at the end of its statement, so the text is complete and no writer is left when the script is
// started.
fs::path write_script(const fs::path& folder, const std::string& name, const std::string& body) {
  auto path = folder / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_.app_folder());
    outside_ = data_.root() / "outside";
    fs::create_directories(outside_);
  }

  std::unique_ptr<shell::HeadlessApp> make(shell::SingleInstanceCallback on_second_start = {}) {
    auto app = shell::HeadlessApp::create(program::assemble({}, {}, std::move(on_second_start)), fixture_context());
    if (!app) throw std::runtime_error(app.error());
    (*app)->start();
    return std::move(*app);
  }

  // Calls an operation from the splash page and answers {ok, value}.
  std::pair<bool, Json> op(shell::HeadlessApp& app, const std::string& cmd, Json args) {
    auto id = ++next_id_;
    app.page_message("splashscreen", call(id, cmd, std::move(args)));
    std::pair<bool, Json> answer;
    const bool answered = eventually(
        [&] {
          app.settle();
          for (const auto& r : replies(app, "splashscreen")) {
            if (r.id != id) continue;
            answer = {r.ok, r.value};
            return true;
          }
          return false;
        },
        std::chrono::milliseconds(2500), std::chrono::milliseconds(5));
    if (!answered) throw std::runtime_error("no answer to " + cmd);
    return answer;
  }

  TempAppData data_;
  ScopedEnv env_;
  fs::path outside_;
  std::uint64_t next_id_ = 0;
};

TEST_F(Plugins, OpenerHandsOnlyScopedUrlsToTheSystemAsOneArgument) {
  auto log = data_.root() / "opened.log";
  auto recorder = write_script(data_.root(), "opener", "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + log.string() + "'\n");
  env_.set("PELNARA_OPENER", recorder.string());
  auto app = make();
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://example.org/a b;$(touch x)", true},
      {"http://127.0.0.1:9/", true},
      {"mailto:me@example.org", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"pelnara://login?x=1", false},
      {"javascript:alert(1)", false},
      {"/etc/passwd", false},
      {"ftp://example.org/", false},
  };
  std::string expected;
  for (const auto& c : cases) {
    auto [ok, value] = op(*app, "plugin:opener|open_url", {{"url", c.url}});
    EXPECT_EQ(ok, c.allowed) << c.url << ": " << value;
    if (c.allowed) expected += "1|" + c.url + "\n";
    else EXPECT_EQ(value, "Not allowed to open url " + c.url);
  }
  EXPECT_EQ(read_text(log), expected);

  // Files are outside the opener scope, and so is the child-process open of one.
  auto [revealed, why] = op(*app, "plugin:opener|reveal_item_in_dir", {{"path", (data_.app_folder() / "x").string()}});
  EXPECT_FALSE(revealed);
  EXPECT_FALSE(op(*app, "plugin:shell|open", {{"path", "/etc/passwd"}}).first);
  EXPECT_TRUE(op(*app, "plugin:shell|open", {{"path", "https://example.org/"}}).first);
  EXPECT_FALSE(fs::exists("x"));

  // A failing handler is a failure, not a success.
  env_.set("PELNARA_OPENER", "/bin/false");
  auto [opened, error] = op(*app, "plugin:opener|open_url", {{"url", "https://example.org/"}});
  EXPECT_FALSE(opened);
  EXPECT_NE(error.get<std::string>().find("exit status 1"), std::string::npos);
}

TEST_F(Plugins, DialogFiltersCancelAndOverlappingCallsEachGetTheirOwnAnswer) {
  auto app = make();
  std::mutex m;
  std::vector<FileDialogRequest> seen;
  std::vector<std::function<void(shell::DialogAnswer)>> pending;
  app->set_dialog_presenter([&](const FileDialogRequest& r, std::function<void(shell::DialogAnswer)> done) {
    std::lock_guard lock(m);
    seen.push_back(r);
    pending.push_back(std::move(done));
  });
  auto send = [&](std::uint64_t id, const std::string& cmd, Json options) {
    app->page_message("splashscreen", call(id, cmd, {{"options", options}}));
    app->settle();
  };
  send(1, "plugin:dialog|open",
       {{"title", "Front Cover"},
        {"multiple", true},
        {"filters", {{{"name", "Images"}, {"extensions", {"jpg", "PNG"}}}}}});
  send(2, "plugin:dialog|open", {{"directory", true}});
  send(3, "plugin:dialog|save", {{"defaultPath", "/tmp/album.pdf"}});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, FileDialogRequest::Kind::OpenFiles);
  EXPECT_EQ(seen[0].owner, "splashscreen");
  EXPECT_EQ(seen[0].to_json(), Json::parse(R"({"kind":"openFiles","title":"Front Cover","defaultPath":null,
                                  "filters":[{"name":"Images","extensions":["jpg","PNG"]}]})"));
  EXPECT_EQ(seen[1].kind, FileDialogRequest::Kind::OpenFolder);
  EXPECT_EQ(seen[2].kind, FileDialogRequest::Kind::Save);

  // Answered in reverse order: each call gets its own answer.
  pending[2](std::nullopt);
  pending[1](std::vector<fs::path>{outside_});
  pending[0](std::vector<fs::path>{"/photos/a.JPG", "/photos/b.png"});
  EXPECT_TRUE(eventually(
      [&] {
        app->settle();
        return replies(*app, "splashscreen").size() >= 3;
      },
      std::chrono::milliseconds(500), std::chrono::milliseconds(5)));
  std::map<std::uint64_t, Json> answers;
  for (const auto& r : replies(*app, "splashscreen")) answers[r.id] = r.value;
  EXPECT_EQ(answers[1], Json({"/photos/a.JPG", "/photos/b.png"}));
  EXPECT_EQ(answers[2], outside_.string());
  EXPECT_EQ(answers[3], nullptr);  // cancel

  // Filters match their extensions in any letter case, and nothing else.
  auto pattern = shell::extension_pattern("jpg");
  for (const char* name : {"a.jpg", "a.JPG", "a.JpG"}) EXPECT_EQ(fnmatch(pattern.c_str(), name, 0), 0) << name;
  for (const char* name : {"a.jpeg", "ajpg", "a.jpg.txt"}) EXPECT_NE(fnmatch(pattern.c_str(), name, 0), 0) << name;
  EXPECT_EQ(fnmatch(shell::extension_pattern("a[1]").c_str(), "x.A[1]", 0), 0);
}

TEST_F(Plugins, FileSystemScopeListingAndThePickedPathRule) {
  auto app = make();
  fs::create_directories(data_.app_folder() / "sub" / "deeper");
  std::ofstream(data_.app_folder() / "file.txt") << "hi";
  // A link that lies in the permitted folder but leads out of it: it may be listed as an entry,
  // yet not opened as a folder.
  fs::create_symlink(outside_, data_.app_folder() / "link");
  std::ofstream(outside_ / "photo.jpg") << "jpeg";
  fs::create_directories(outside_ / "inner");

  for (bool recursive : {false, true}) {
    auto [ok, list] = op(*app, "plugin:fs|read_dir",
                         {{"path", data_.app_folder().string()}, {"options", {{"recursive", recursive}}}});
    ASSERT_TRUE(ok) << list;
    std::map<std::string, Json> by_name;
    for (const auto& e : list) by_name[e["name"]] = e;
    ASSERT_EQ(by_name.size(), 3u) << list;  // direct entries only
    EXPECT_EQ(by_name["sub"], Json({{"name", "sub"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}));
    EXPECT_EQ(by_name["file.txt"]["isFile"], true);
    EXPECT_EQ(by_name["link"]["isSymlink"], true);
  }

  // Outside the application-data folder, also through a link or "..".
  auto escape = (data_.app_folder() / ".." / "outside").string();
  for (const auto& path : {outside_.string(), (data_.app_folder() / "link").string(), escape, std::string("relative"),
                           std::string("/etc")}) {
    auto [ok, error] = op(*app, "plugin:fs|read_dir", {{"path", path}});
    EXPECT_FALSE(ok) << path;
    EXPECT_EQ(error, "forbidden path: " + path);
  }
  EXPECT_FALSE(op(*app, "plugin:fs|write_text_file", {{"path", (outside_ / "x").string()}, {"data", "x"}}).first);
  EXPECT_FALSE(fs::exists(outside_ / "x"));

  // A folder picked in the open dialog is in scope for the run, with what it holds.
  app->set_dialog_presenter([&](const FileDialogRequest&, std::function<void(shell::DialogAnswer)> done) {
    done(std::vector<fs::path>{outside_});
  });
  // The pick itself widens the scope; the reply is not needed for it. Before this line the same
  // folder was refused.
  ASSERT_TRUE(op(*app, "plugin:dialog|open", {{"options", {{"directory", true}}}}).first);
  auto [listed, entries] = op(*app, "plugin:fs|read_dir", {{"path", outside_.string()}});
  ASSERT_TRUE(listed) << entries;
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_TRUE(op(*app, "plugin:fs|read_dir", {{"path", (outside_ / "inner").string()}}).first);
  EXPECT_EQ(op(*app, "plugin:fs|read_text_file", {{"path", (outside_ / "photo.jpg").string()}}).second, "jpeg");
  // ... but not its neighbours.
  EXPECT_FALSE(op(*app, "plugin:fs|read_dir", {{"path", data_.root().string()}}).first);
  // This name begins with the same letters as the picked folder, so comparing paths as plain text
  // prefixes would let it in.
  fs::create_directories(data_.root() / "outside-twin");
  EXPECT_FALSE(op(*app, "plugin:fs|read_dir", {{"path", (data_.root() / "outside-twin").string()}}).first);

  // Writes inside the scope replace the file; bytes come back as bytes.
  auto target = (data_.app_folder() / "sub" / "data.bin").string();
  ASSERT_TRUE(op(*app, "plugin:fs|write_file", {{"path", target}, {"data", {0, 255, 10}}}).first);
  EXPECT_EQ(op(*app, "plugin:fs|read_file", {{"path", target}}).second, Json({0, 255, 10}));
  EXPECT_FALSE(op(*app, "plugin:fs|write_file", {{"path", target}, {"data", {256}}}).first);
  EXPECT_EQ(op(*app, "plugin:fs|exists", {{"path", target}}).second, true);
}

TEST_F(Plugins, DialogProgramGetsTheRequestAndItsAnswerIsAddedToTheScope) {
  auto request_log = data_.root() / "request.json";
  auto picker = write_script(data_.root(), "picker",
                             "printf '%s' \"$1\" > '" + request_log.string() +
                                 "'\n"
                                 "case \"$1\" in *openFolder*) printf '[\"" +
                                 outside_.string() + "\"]' ;; esac\n");
  env_.set("PELNARA_DIALOG_PROGRAM", picker.string());
  auto app = make();
  auto [ok, value] =
      op(*app, "plugin:dialog|open",
         {{"options", {{"title", "Pick"}, {"filters", {{{"name", "Files"}, {"extensions", {"psd"}}}}}}}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, nullptr);  // the program printed nothing: cancel
  EXPECT_EQ(Json::parse(read_text(request_log)), Json::parse(R"({"kind":"openFile","title":"Pick","defaultPath":null,
                            "filters":[{"name":"Files","extensions":["psd"]}]})"));
  EXPECT_FALSE(op(*app, "plugin:fs|read_dir", {{"path", outside_.string()}}).first);

  // Back-end callers wait for the answer off the main loop.
  shell::Result<shell::DialogAnswer> answer = shell::fail("not run");
  std::thread worker(
      [&] { answer = shell::pick_blocking(*app, FileDialogRequest{FileDialogRequest::Kind::OpenFolder}); });
  worker.join();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, std::vector<fs::path>{outside_});
  EXPECT_TRUE(op(*app, "plugin:fs|read_dir", {{"path", outside_.string()}}).first);

  write_script(data_.root(), "picker", "echo 'not json'\n");
  EXPECT_FALSE(op(*app, "plugin:dialog|open", {{"options", Json::object()}}).first);
}

// Collects events until none comes, which means the stream has ended or stayed silent for 10 s. In
// the second case the list lacks its Terminated event, and the caller's comparison fails.
std::vector<ChildEvent> drain(shell::ChildEvents& events) {
  std::vector<ChildEvent> out;
  while (auto e = events.next_for(std::chrono::seconds(10))) out.push_back(*e);
  return out;
}

TEST(ChildProcess, LinesOfBothStreamsArriveInOrderWithStdinEnvironmentAndFolder) {
  TempAppData data;
  // Standard output and standard error are separate pipes with no common order. The pauses give
  // each line time to be read before the other stream writes.
  auto script =
      write_script(data.root(), "child",
                   "echo one; sleep 0.05; echo two >&2; sleep 0.05; printf 'three\\r\\n'; sleep 0.05\n"
                   "echo \"env=$PELNARA_ENGINE_UNBUFFERED\" >&2; sleep 0.05; pwd; read line; echo \"got $line\"\n"
                   "printf 'no line break'; exit 3\n");
  shell::ChildCommand command{script.string(), {}, data.root(), {{"PELNARA_ENGINE_UNBUFFERED", "1"}}, false};
  auto spawned = shell::spawn_child(command);
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(spawned->child->write_stdin("hello\n"));
  auto events = drain(*spawned->events);
  using K = ChildEvent::Kind;
  std::vector<std::pair<K, std::string>> got;
  for (const auto& e : events) got.emplace_back(e.kind, e.line);
  // Just the line feed is removed, so "three" keeps its carriage return. The last piece counts as
  // a line although no line break ends it, and Terminated comes after the output is used up.
  std::vector<std::pair<K, std::string>> want = {{K::Stdout, "one"},
                                                 {K::Stderr, "two"},
                                                 {K::Stdout, "three\r"},
                                                 {K::Stderr, "env=1"},
                                                 {K::Stdout, data.root().string()},
                                                 {K::Stdout, "got hello"},
                                                 {K::Stdout, "no line break"},
                                                 {K::Terminated, ""}};
  EXPECT_EQ(got, want);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, 3);
  // Once reaped, the process is not signalled again.
  EXPECT_FALSE(spawned->child->kill());

  auto missing = shell::spawn_child(shell::ChildCommand{(data.root() / "nope").string(), {}, {}, {}, false});
  EXPECT_FALSE(missing);
}

TEST(ChildProcess, KillEndsTheProcessAndTheEventsEnd) {
  // `exec` turns the shell into `sleep`, so the signal hits the one process there is. Otherwise a
  // surviving `sleep` could hold the output pipe open and delay the end.
  auto spawned = shell::spawn_child(shell::ChildCommand{"/bin/sh", {"-c", "echo ready; exec sleep 30"}, {}, {}, false});
  ASSERT_TRUE(spawned) << spawned.error();
  auto first = spawned->events->next_for(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->line, "ready");
  int pid = spawned->child->pid();
  ASSERT_TRUE(spawned->child->kill());
  auto last = spawned->events->next_for(std::chrono::seconds(10));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(last->signal, 9);
  EXPECT_FALSE(spawned->events->next_for(std::chrono::milliseconds(10)));
  // Signal 0 only tests whether the process exists. A dead child that nobody has waited for would
  // still be found, so the failure shows that it has been reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

TEST(ChildProcess, StandardInputStaysOpenUntilTheHandleLetsGo) {
  // The Engine ends at the end of its input: it must not see one while the program runs.
  auto spawned = shell::spawn_child(shell::ChildCommand{"/bin/cat", {}, {}, {}, false});
  ASSERT_TRUE(spawned) << spawned.error();
  // `cat` ends at once when its input ends, so 200 ms without an event show that the input is
  // still open.
  EXPECT_FALSE(spawned->events->next_for(std::chrono::milliseconds(200)));
  ASSERT_TRUE(spawned->child->write_stdin("ping\n"));
  EXPECT_EQ(spawned->events->next_for(std::chrono::seconds(10))->line, "ping");
  auto events = spawned->events;
  spawned->child.reset();  // the program lets go of the handle
  auto last = events->next_for(std::chrono::seconds(10));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(last->code, 0);
}

TEST_F(Plugins, ASecondStartHandsItsArgumentsToTheRunningInstance) {
  std::vector<std::string> got_args;
  std::string got_cwd;
  bool on_main = false;
  auto app = make([&](shell::App& a, std::vector<std::string> args, std::string cwd) {
    on_main = a.on_main_thread();
    got_args = std::move(args);
    got_cwd = std::move(cwd);
  });
  auto socket = shell::single_instance_socket(app->context().config.identifier);
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->parent_path(), fs::path(std::getenv("XDG_RUNTIME_DIR")));
  // The arguments hold what a simple text format would trip over: an escaped blank, an ampersand
  // and a line break inside one argument.
  std::vector<std::string> args = {"/opt/pelnara/pelnara_studio", "pelnara://login?access=a%20b&state=s", "x\ny"};
  auto forwarded = shell::forward_to_running_instance(*socket, args, "/home/someone");
  ASSERT_TRUE(forwarded) << forwarded.error();
  // The result has two levels: an error if the attempt failed, otherwise whether a running
  // instance took the arguments.
  EXPECT_TRUE(*forwarded);
  // The callback runs on the main thread, so its results can be relied on only after the app has
  // settled.
  app->settle();
  EXPECT_EQ(got_args, args);
  EXPECT_EQ(got_cwd, "/home/someone");
  EXPECT_TRUE(on_main);

  // Once the program has ended, nobody takes the hand-over.
  app->exit(0);
  app->run({});
  auto after = shell::forward_to_running_instance(*socket, args, "/");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_FALSE(fs::exists(*socket));
}

TEST_F(Plugins, KeyValueStoreKeepsItsFileAndStaysInTheDataFolder) {
  auto app = make();
  auto [loaded, rid] =
      op(*app, "plugin:store|load", {{"path", "settings.json"}, {"options", {{"defaults", {{"a", 1}}}}}});
  ASSERT_TRUE(loaded) << rid;
  EXPECT_TRUE(op(*app, "plugin:store|set", {{"rid", rid}, {"key", "b"}, {"value", {{"x", true}}}}).first);
  // The answer is a pair of value and found flag, so a stored null differs from a missing key.
  EXPECT_EQ(op(*app, "plugin:store|get", {{"rid", rid}, {"key", "b"}}).second, Json::parse(R"([{"x":true},true])"));
  EXPECT_EQ(op(*app, "plugin:store|get", {{"rid", rid}, {"key", "zz"}}).second, Json::parse("[null,false]"));
  EXPECT_EQ(op(*app, "plugin:store|keys", {{"rid", rid}}).second, Json({"a", "b"}));
  // The file is up to date without a save call, and the default `a` is written along with `b`.
  EXPECT_EQ(Json::parse(read_text(data_.app_folder() / "settings.json")), Json::parse(R"({"a":1,"b":{"x":true}})"));
  EXPECT_EQ(op(*app, "plugin:store|load", {{"path", "settings.json"}}).second, rid);  // same store

  // Changes the file behind the store's back. A reload starts from the defaults and lays the file
  // over them: `a` stays 1, `b` is gone and `c` is added.
  std::ofstream(data_.app_folder() / "settings.json") << R"({"c": 2})";
  EXPECT_TRUE(op(*app, "plugin:store|reload", {{"rid", rid}}).first);
  EXPECT_EQ(op(*app, "plugin:store|entries", {{"rid", rid}}).second, Json::parse(R"([["a",1],["c",2]])"));
  EXPECT_TRUE(op(*app, "plugin:store|delete", {{"rid", rid}, {"key", "c"}}).second);
  EXPECT_EQ(op(*app, "plugin:store|length", {{"rid", rid}}).second, 1);

  // A file that cannot be parsed is refused and not replaced with defaults, which would destroy
  // what it held.
  std::ofstream(data_.app_folder() / "broken.json") << "{";
  EXPECT_FALSE(op(*app, "plugin:store|load", {{"path", "broken.json"}}).first);
  EXPECT_EQ(read_text(data_.app_folder() / "broken.json"), "{");  // left as it was
  // Covers an absolute path, a direct climb and one hidden behind a folder: `a/../../x.json` comes
  // down to `../x.json`.
  for (const char* path : {"/etc/x.json", "../x.json", "a/../../x.json"}) {
    EXPECT_EQ(op(*app, "plugin:store|load", {{"path", path}}).second, std::string("forbidden path: ") + path);
  }
}

TEST_F(Plugins, SchemeRegistrationWritesTheDesktopEntryThenSetsTheDefault) {
  auto app = make();
  auto home = data_.root() / "data-home";
  auto log = data_.root() / "mime.log";
  auto bin = data_.root() / "bin";
  fs::create_directories(bin);
  write_script(bin, "xdg-mime", "printf '%s ' \"$@\" > '" + log.string() + "'\n");
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto [registered, again] = [&] {
    ScopedEnv env("XDG_DATA_HOME", home.string());
    env.set("PATH", bin.string() + ":" + old_path);
    auto first = shell::register_scheme(*app, "pelnara");
    auto second = shell::register_scheme(*app, "pelnara");  // rewritten every start
    return std::pair(std::move(first), std::move(second));
  }();
  ASSERT_TRUE(registered) << registered.error();
  ASSERT_TRUE(again);
  auto entry = read_text(home / "applications" / "pelnara-studio.desktop");
  auto exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/pelnara;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"" + exe + "\" %u\n"), std::string::npos) << entry;
  EXPECT_EQ(read_text(log), "default pelnara-studio.desktop x-scheme-handler/pelnara ");
  EXPECT_FALSE(shell::register_scheme(*app, "bad scheme;"));

  // The plug-in itself reports no link: handed-over links go to the single-instance callback.
  EXPECT_EQ(op(*app, "plugin:deep-link|get_current", Json::object()).second, nullptr);
}

TEST_F(Plugins, RestartStartsTheProgramAgainOnlyAfterTheLoopHasEnded) {
  auto log = data_.root() / "relaunched.log";
  auto program = write_script(data_.root(), "relaunch", "printf '%s\\n' started >> '" + log.string() + "'\n");
  shell::AppBuilder builder;
  builder.plugin(shell::process_plugin([&](shell::App&) { return std::optional<fs::path>(program); }));
  auto made = shell::HeadlessApp::create(std::move(builder), fixture_context());
  ASSERT_TRUE(made);
  auto& app = **made;
  app.start();
  EXPECT_TRUE(op(app, "plugin:process|restart", Json::object()).first);
  EXPECT_TRUE(app.exit_requested());
  EXPECT_FALSE(fs::exists(log));  // not while the loop still runs
  bool exit_event = false;
  EXPECT_EQ(app.run([&](shell::App&, shell::RunEvent e) { exit_event = exit_event || e == shell::RunEvent::Exit; }), 0);
  EXPECT_TRUE(exit_event);
  // The new program runs by itself, so its output may come a little after `run` returns. The wait
  // gives no verdict; the comparison below does.
  eventually([&] { return !read_text(log).empty(); }, std::chrono::seconds(2));
  EXPECT_EQ(read_text(log), "started\n");
}

}  // namespace
}  // namespace pelnara::testing
