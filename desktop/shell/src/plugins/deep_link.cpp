// The program's URL scheme: a desktop entry for the current user, and the
// link event. On Linux a link reaches the running program as a second start,
// which the single-instance hand-over carries, so this plug-in never raises
// its event itself: neither for a handed-over link nor for the first
// start's own arguments.
#include <cctype>
#include <cstdlib>

#include "pelnara/base/file_io.hpp"
#include "pelnara/shell/plugins.hpp"
#include "run_program.hpp"

namespace pelnara::shell {

namespace {

std::filesystem::path data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".local/share";
}

// Quoted as the desktop-entry Exec key wants it: inside double quotes, ",
// `, $ and \ take a backslash; then the value's own escaping doubles every
// backslash, and % is written %%.
Result<std::string> exec_quoted(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '\n' || c == '\r' || c == '\0') return fail("the program path holds a line break");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

bool valid_scheme(const std::string& scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

Result<void> register_scheme(App& app, const std::string& scheme) {
  if (!valid_scheme(scheme)) return fail("not a URL scheme: " + scheme);
  auto program = detail::own_executable();
  if (!program) return fail(program.error());
  auto exec = exec_quoted(*program);
  if (!exec) return fail(exec.error());
  const auto& name = app.context().config.product_name;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + *exec +
                      " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n";
  auto folder = data_home() / "applications";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
  if (auto written = base::write_file_atomic(folder / kDesktopEntryName, entry); !written) {
    return fail(written.error());
  }
  if (auto mime = detail::find_in_path("xdg-mime")) {
    auto status = detail::run_program(*mime, {"default", kDesktopEntryName, "x-scheme-handler/" + scheme});
    if (!status) return fail(status.error());
    if (*status != 0) return fail("xdg-mime failed with exit status " + std::to_string(*status));
  }
  return {};
}

Plugin deep_link_plugin() {
  Plugin p{"deep-link", "deep-link", {}, {}, {}};
  p.start = [](App& app) -> Result<void> {
    const Json& section = app.context().config.plugins.value("deep-link", Json::object());
    for (const auto& scheme : section.value("schemes", Json::array())) {
      if (!scheme.is_string() || !valid_scheme(scheme.get<std::string>())) {
        return fail("deep-link: not a URL scheme: " + scheme.dump());
      }
    }
    return {};
  };
  // The links this plug-in has reported: none, see above.
  p.operations["get_current"] = [](Invocation in) { in.reply.resolve(nullptr); };
  return p;
}

}  // namespace pelnara::shell
