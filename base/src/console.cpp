/*
 * Writes whole lines to standard output and standard error through write(2), with one mutex per
 * stream so that lines from threads of this process do not mix. The printable variants first
 * repair the text with utf8_lossy and escape its control characters. The plain ones send the bytes
 * as given.
 */
#include "pelnara/base/console.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "pelnara/base/text.hpp"

namespace pelnara::base::console {

namespace {
void write_line(int fd, std::mutex& lock, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard guard(lock);
  const char* p = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed stream loses the line, nothing else
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
std::mutex out_lock, err_lock;
}  // namespace

void out_line(std::string_view line) { write_line(STDOUT_FILENO, out_lock, line); }
void err_line(std::string_view line) { write_line(STDERR_FILENO, err_lock, line); }

std::string printable(std::string_view text) {
  std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    auto u = static_cast<unsigned char>(c);
    // The newline is escaped too, so one call stays one line: "a", newline, "b" comes out as
    // a\x0ab. Bytes from 0x80 up belong to UTF-8 sequences and pass.
    if (u < 0x20 || u == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

void out_printable(std::string_view line) { out_line(printable(line)); }
void err_printable(std::string_view line) { err_line(printable(line)); }

}  // namespace pelnara::base::console
