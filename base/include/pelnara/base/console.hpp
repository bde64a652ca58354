// Whole-line console output of both programs. Each line goes out in one
// write under a lock, so lines from several threads never mix and a reader
// of the stream (the desktop program reads the Engine's line by line) gets
// each one whole. Nothing is buffered (the Engine's PELNARA_ENGINE_UNBUFFERED=1
// is therefore always in effect).
#pragma once
#include <string>
#include <string_view>

namespace pelnara::base::console {

void out_line(std::string_view line);  // standard output
void err_line(std::string_view line);  // error output

// Text from outside (paths, request lines, cloud replies) made safe for one
// log line: invalid UTF-8 replaced, control characters written as \xNN.
std::string printable(std::string_view text);

// A line whose parts may come from outside, passed through printable first.
void out_printable(std::string_view line);
void err_printable(std::string_view line);

}  // namespace pelnara::base::console
