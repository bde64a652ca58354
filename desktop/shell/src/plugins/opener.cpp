// Opening URLs and files with the user's default programs, and the
// child-process plug-in's one granted operation (open), which does the same.
#include <cstdlib>

#include "pelnara/shell/plugins.hpp"
#include "run_program.hpp"

namespace pelnara::shell {

Result<void> open_with_system(const std::string& target) {
  const char* custom = std::getenv("PELNARA_OPENER");
  std::string program = custom && *custom ? custom : "xdg-open";
  auto status = detail::run_program(program, {target});
  if (!status) return fail(status.error());
  if (*status != 0) return fail(program + " failed with exit status " + std::to_string(*status));
  return {};
}

Result<void> open_url(App& app, const std::string& url) {
  if (auto allowed = app.capability().opener_scope().check(url); !allowed) return fail(allowed.error());
  return open_with_system(url);
}

namespace {

std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

// A file is opened only where the opener scope names it; a path is checked
// as it stands, so URL patterns never cover it.
Result<void> check_file(App& app, const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("Not allowed to open path " + path);
  if (!app.capability().opener_scope().check(path)) return fail("Not allowed to open path " + path);
  return {};
}

void answer_later(Invocation& in, std::function<Result<void>()> work) {
  // xdg-open may take a moment, or stay until the browser it started is
  // closed: keep the main loop and the worker pool free.
  in.app->spawn_blocking([reply = in.reply, work = std::move(work)] {
    auto done = work();
    if (done) reply.resolve(nullptr);
    else reply.reject(done.error());
  });
}

}  // namespace

Plugin opener_plugin() {
  Plugin p{"opener", "opener", {}, {}, {}};
  p.operations["open_url"] = [](Invocation in) {
    auto url = text_arg(in.args, "url");
    if (!url) return (void)in.reply.reject("open_url needs a url");
    App* app = in.app;
    answer_later(in, [app, url = *url] { return open_url(*app, url); });
  };
  p.operations["reveal_item_in_dir"] = [](Invocation in) {
    auto path = text_arg(in.args, "path");
    if (!path) return (void)in.reply.reject("reveal_item_in_dir needs a path");
    if (auto ok = check_file(*in.app, *path); !ok) return (void)in.reply.reject(ok.error());
    auto folder = std::filesystem::path(*path).lexically_normal().parent_path().string();
    answer_later(in, [folder] { return open_with_system(folder); });
  };
  return p;
}

Plugin child_process_plugin() {
  Plugin p{"child-process", "shell", {}, {}, {}};
  // Runs no program of the page's choosing: only the default handler of a
  // URL within the opener scope.
  p.operations["open"] = [](Invocation in) {
    auto target = text_arg(in.args, "path");
    if (!target) return (void)in.reply.reject("open needs a path");
    App* app = in.app;
    answer_later(in, [app, target = *target]() -> Result<void> {
      if (!target.empty() && target.front() == '/') {
        if (auto ok = check_file(*app, target); !ok) return ok;
        return open_with_system(target);
      }
      return open_url(*app, target);
    });
  };
  return p;
}

}  // namespace pelnara::shell
