// Whole-line console output. The desktop program reads the Engine's streams
// line by line, so every line goes out in one write, under a lock, unbuffered
// (PELNARA_ENGINE_UNBUFFERED=1 is therefore always in effect).
#pragma once
#include <string>
#include <string_view>

namespace pelnara::engine::console {

void out_line(std::string_view line);  // standard output
void err_line(std::string_view line);  // error output

// Text from outside (paths, request lines) made safe for one log line:
// invalid UTF-8 replaced, control characters written as \xNN.
std::string printable(std::string_view text);

}  // namespace pelnara::engine::console
