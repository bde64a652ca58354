#include "py_bridge/engine_output.hpp"

#include "pelnara/base/text.hpp"

namespace pelnara::py_bridge {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::uint16_t> parse_announced_port(std::string_view line) {
  // The marker contains a colon, so the rfind below always finds one.
  if (line.find(kRunningMarker) == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(line.rfind(':') + 1);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  std::string_view word = rest.substr(0, end);
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value cannot overflow however long the word is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

void EngineOutputWatcher::on_line(std::string_view bytes) {
  // Must outlive line, which is a view into it.
  const std::string decoded = base::utf8_lossy(bytes);
  const std::string_view line = base::trim_ascii(decoded);
  if (line.empty()) return;
  console_(std::string(kEchoPrefix) + std::string(line));
  const auto port = parse_announced_port(line);
  if (!port) return;
  // Held from the check to the store, so two threads cannot both find the port unset. The console
  // call below also runs under this lock.
  std::lock_guard lock(state_.engine_port.mutex());
  auto& stored = state_.engine_port.value_locked();
  if (stored != 0) return;
  stored = *port;
  console_(std::string(kLinkedPrefix) + std::to_string(*port));
}

}  // namespace pelnara::py_bridge
