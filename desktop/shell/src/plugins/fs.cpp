// The file-system plug-in: path operations within the capability's
// file-system scope (the application-data folder, plus what the user picked
// in the open dialog during this run).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/text.hpp"
#include "pelnara/shell/plugins.hpp"

namespace pelnara::shell {

namespace fs = std::filesystem;

namespace {

// The key is looked up with contains first because args is const, and indexing a const object by a
// missing key is not allowed.
Result<fs::path> path_arg(const Json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_string()) return fail(std::string("missing path argument `") + key + "`");
  return fs::path(args[key].get<std::string>());
}

// Both the path as given and the file it leads to must be in scope, so a
// link inside the scope cannot reach out of it.
Result<fs::path> scoped(App& app, const Json& args, const char* key = "path") {
  auto path = path_arg(args, key);
  if (!path) return path;
  const auto& scope = app.capability().fs_scope();
  if (auto ok = scope.check(*path); !ok) return fail(ok.error());
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest, so a file about to be
  // created can be checked too. With /data/link leading to /etc, /data/link/x resolves to /etc/x,
  // which differs from the given path and must pass the scope on its own.
  auto real = fs::weakly_canonical(*path, ec);
  if (!ec && real != path->lexically_normal() && !scope.check(real)) return fail("forbidden path: " + path->string());
  // Returns the normalised path, not the resolved one, so lstat, remove and rename act on a link
  // itself rather than on its target.
  return path->lexically_normal();
}

// Options that are missing, null or not an object count as empty, so every option falls back to
// its default.
Json options_of(const Json& args) {
  Json o = args.value("options", Json::object());
  return o.is_object() ? o : Json::object();
}

// Whole milliseconds since the epoch, fractions dropped: 1 s and 500000000 ns give 1500. Widening
// comes before the multiplication so that it cannot overflow a narrower time type.
std::int64_t ms(const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// With follow set, a link is described by its target, so isSymlink can be true only without it.
// Times are in milliseconds.
Result<Json> stat_json(const fs::path& path, bool follow) {
  struct stat st{};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail("failed to get metadata of " + path.string() + ": " + base::os_error_text(errno));
  return Json{{"isFile", S_ISREG(st.st_mode)},
              {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", S_ISLNK(st.st_mode)},
              {"size", std::uint64_t(st.st_size)},
              {"mtime", ms(st.st_mtim)},
              {"atime", ms(st.st_atim)},
              {"birthtime", nullptr},
              {"readonly", (st.st_mode & 0222) == 0},
              {"mode", st.st_mode},
              {"uid", st.st_uid},
              {"gid", st.st_gid}};
}

// The folder's direct entries only; a recursive request is answered the same.
Result<Json> read_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("failed to read directory " + folder.string() + ": " + ec.message());
  Json out = Json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("failed to read directory " + folder.string() + ": " + ec.message());
    std::error_code kind_ec;
    // The link test looks at the entry itself and the type test at its target, so a link to a
    // folder has both isSymlink and isDirectory true. Errors here go to a separate code: a broken
    // link is still listed, with both type flags false, and does not fail the listing.
    auto status = it->symlink_status(kind_ec);
    bool link = fs::is_symlink(status);
    auto target = link ? it->status(kind_ec) : status;
    out.push_back({{"name", it->path().filename().string()},
                   {"isDirectory", fs::is_directory(target)},
                   {"isFile", fs::is_regular_file(target)},
                   {"isSymlink", link}});
  }
  return out;
}

// Takes text as its bytes, or a list of whole numbers from 0 to 255: [72, 105] gives "Hi".
// Negative numbers and fractions are refused, and an empty list gives empty data.
Result<std::string> data_arg(const Json& args) {
  if (!args.contains("data")) return fail("missing argument `data`");
  const Json& d = args["data"];
  if (d.is_string()) return d.get<std::string>();
  if (!d.is_array()) return fail("`data` must be text or a list of bytes");
  std::string bytes;
  bytes.reserve(d.size());
  for (const auto& b : d) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return fail("`data` holds a value that is not a byte");
    bytes.push_back(char(b.get<std::uint64_t>()));
  }
  return bytes;
}

// Appending keeps the present content and creates a missing file; otherwise the whole content is
// replaced.
Result<void> write(const fs::path& path, std::string_view data, const Json& options) {
  if (options.value("append", false) == true) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(data.data(), std::streamsize(data.size()));
    if (!out) return fail("failed to write " + path.string());
    return {};
  }
  return base::replace_user_file(path, data);
}

using Body = std::function<Result<Json>(App&, const Json& args)>;

// Wraps a body so that its result or error becomes the reply. The invocation and the body are
// copied into the task, since the handler returns before the task has finished.
OperationHandler operation(Body body) {
  return [body = std::move(body)](Invocation in) {
    // File work runs off the main loop.
    in.app->spawn([in, body] {
      // The JSON library throws when an option has the wrong type, such as text for append. Caught
      // here, it becomes a rejection, so the page still gets an answer.
      try {
        auto out = body(*in.app, in.args);
        if (out) in.reply.resolve(std::move(*out));
        else in.reply.reject(out.error());
      } catch (const std::exception& e) {
        in.reply.reject(std::string(e.what()));
      }
    });
  };
}

}  // namespace

Plugin fs_plugin() {
  Plugin p{"file-system", "fs", {}, {}, {}};
  auto& ops = p.operations;
  ops["read_dir"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto path = scoped(app, a);
    if (!path) return fail(path.error());
    return read_dir(*path);
  });
  ops["read_file"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto path = scoped(app, a);
    if (!path) return fail(path.error());
    auto data = base::read_file(*path);
    if (!data) return fail("failed to read " + path->string() + ": " + data.error());
    Json bytes = Json::array();
    // The unsigned char matters: byte 0xFF must come out as 255, not -1, so that the list can be
    // passed back to write_file.
    for (unsigned char c : *data) bytes.push_back(int(c));
    return bytes;
  });
  ops["read_text_file"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto path = scoped(app, a);
    if (!path) return fail(path.error());
    auto data = base::read_file(*path);
    if (!data) return fail("failed to read " + path->string() + ": " + data.error());
    // JSON text must be valid UTF-8, so bytes that are not are replaced rather than failing the
    // read.
    return Json(base::utf8_lossy(*data));
  });
  // One body serves both write operations, since data_arg accepts text and byte lists alike.
  auto writer = [](App& app, const Json& a) -> Result<Json> {
    auto path = scoped(app, a);
    if (!path) return fail(path.error());
    auto data = data_arg(a);
    if (!data) return fail(data.error());
    if (auto ok = write(*path, *data, options_of(a)); !ok) return fail(ok.error());
    return Json();
  };
  ops["write_file"] = operation(writer);
  ops["write_text_file"] = operation(writer);
  ops["exists"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto path = scoped(app, a);
    if (!path) return fail(path.error());
    std::error_code ec;
    // The link itself is tested, so a dangling link exists. A failed lookup gives false, while a
    // path out of scope is rejected above.
    return fs::exists(fs::symlink_status(*path, ec));
  });
  ops["mkdir"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto path = scoped(app, a);
    if (!path) return fail(path.error());
    std::error_code ec;
    // A plain create reports an existing folder as false without an error, which is turned into
    // file_exists here. The recursive form also creates missing parents and accepts a folder that
    // is already there.
    if (options_of(a).value("recursive", false) == true) fs::create_directories(*path, ec);
    else if (!fs::create_directory(*path, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec) return fail("failed to create directory " + path->string() + ": " + ec.message());
    return Json();
  });
  ops["remove"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto path = scoped(app, a);
    if (!path) return fail(path.error());
    std::error_code ec;
    // Recursive removal of a missing path succeeds. The plain form turns that case into an error
    // and also fails on a folder that is not empty.
    if (options_of(a).value("recursive", false) == true) fs::remove_all(*path, ec);
    else if (!fs::remove(*path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return fail("failed to remove " + path->string() + ": " + ec.message());
    return Json();
  });
  ops["rename"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto from = scoped(app, a, "oldPath");
    if (!from) return fail(from.error());
    // Both ends must be in scope, or a rename could carry a file out of it or bring one in.
    auto to = scoped(app, a, "newPath");
    if (!to) return fail(to.error());
    std::error_code ec;
    // An existing file at the new path is replaced without asking, and a move to another file
    // system fails.
    fs::rename(*from, *to, ec);
    if (ec) return fail("failed to rename " + from->string() + ": " + ec.message());
    return Json();
  });
  ops["copy_file"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto from = scoped(app, a, "fromPath");
    if (!from) return fail(from.error());
    auto to = scoped(app, a, "toPath");
    if (!to) return fail(to.error());
    // The whole file is held in memory, and the target is not touched until the read has
    // succeeded.
    auto data = base::read_file(*from);
    if (!data) return fail("failed to copy " + from->string() + ": " + data.error());
    if (auto ok = base::replace_user_file(*to, *data); !ok) return fail("failed to copy to " + to->string() + ": " + ok.error());
    return Json();
  });
  ops["stat"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto path = scoped(app, a);
    if (!path) return fail(path.error());
    return stat_json(*path, true);
  });
  ops["lstat"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto path = scoped(app, a);
    if (!path) return fail(path.error());
    return stat_json(*path, false);
  });
  ops["truncate"] = operation([](App& app, const Json& a) -> Result<Json> {
    auto path = scoped(app, a);
    if (!path) return fail(path.error());
    // Without a length the file is emptied. A length beyond the present size extends the file with
    // zero bytes.
    std::uint64_t len = 0;
    if (a.contains("len") && a["len"].is_number_unsigned()) len = a["len"].get<std::uint64_t>();
    if (::truncate(path->c_str(), off_t(len)) != 0) {
      return fail("failed to truncate " + path->string() + ": " + base::os_error_text(errno));
    }
    return Json();
  });
  return p;
}

}  // namespace pelnara::shell
