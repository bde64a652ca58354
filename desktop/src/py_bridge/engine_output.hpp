// Reads the Engine process's output: echoes every line to the program's
// console and learns the Engine's port from its server's running line.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "pelnara/base/console.hpp"

namespace pelnara::py_bridge {

inline constexpr std::string_view kEchoPrefix = "SIDECAR LOG: ";
inline constexpr std::string_view kRunningMarker = "Uvicorn running on http://";
inline constexpr std::string_view kLinkedPrefix = "\xE2\x9C\x85 Backend Successfully Linked on Port: ";

// The port of a running line: the first word after the line's last colon,
// as an unsigned 16-bit decimal ("+" allowed in front). Nothing for any
// other line or a port part that does not parse.
std::optional<std::uint16_t> parse_announced_port(std::string_view line);

class EngineOutputWatcher {
 public:
  using Console = std::function<void(const std::string&)>;
  explicit EngineOutputWatcher(app::AppState& state, Console console = base::console::out_printable)
      : state_(state), console_(std::move(console)) {}

  // One line of either output stream, as raw bytes without the line break.
  // Only the first announced port is stored: a later line must not redirect
  // the signed requests and the bearer token elsewhere.
  void on_line(std::string_view bytes);

 private:
  app::AppState& state_;
  Console console_;
};

}  // namespace pelnara::py_bridge
