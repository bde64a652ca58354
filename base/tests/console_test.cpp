/*
 * Checks the console writers by what really arrives on the process's streams. captured points a
 * file descriptor at a temporary file, runs the writers, restores the descriptor and returns the
 * bytes. One test looks for lines torn apart by concurrent threads, the other for control
 * characters in outside text that could start a new line or drive the terminal.
 */
#include "pelnara/base/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pelnara/testing/temp_folder.hpp"

namespace pelnara::base::console {
namespace {

// What the writers send to one of the process's streams while `write` runs.
std::string captured(int fd, const std::function<void()>& write) {
  // A file takes any amount of output; a pipe would fill up and block the writers, as nobody reads
  // until they are done.
  testing::TempFolder folder;
  const auto path = folder.path() / "stream";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The duplicate keeps the real stream open while fd points at the file.
  const int saved = ::dup(fd);
  ::dup2(file, fd);
  ::close(file);
  write();
  ::dup2(saved, fd);
  ::close(saved);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Console, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string text = captured(STDOUT_FILENO, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        // Lines of 3009 characters, with a different letter for each thread, make any mixing
        // visible.
        const std::string line = "thread " + std::to_string(t) + " " + std::string(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) out_line(line);
      });
    for (auto& thread : threads) thread.join();
  });
  std::map<std::string, int> counts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) ++counts[line];
  // A torn or mixed line would add a key of its own, making more than eight.
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [line, count] : counts) EXPECT_EQ(count, kLines) << line.substr(0, 10);
}

TEST(Console, OutsideTextCannotForgeALine) {
  EXPECT_EQ(printable("plain \xF0\x9F\x9A\x80 text"), "plain \xF0\x9F\x9A\x80 text");
  EXPECT_EQ(printable("a\nINFO: forged\r\x1b[31m\x7f\t"), "a\\x0aINFO: forged\\x0d\\x1b[31m\\x7f\\x09");
  // The explicit length 7 is needed because the plain literal would end at the NUL.
  EXPECT_EQ(printable(std::string_view("nul\0end", 7)), "nul\\x00end");
  EXPECT_EQ(printable("bad \xC3 byte"), "bad \xEF\xBF\xBD byte");

  const std::string out = captured(STDOUT_FILENO, [] { out_printable("reply: ok\nERROR: forged"); });
  EXPECT_EQ(out, "reply: ok\\x0aERROR: forged\n");
  const std::string err = captured(STDERR_FILENO, [] {
    err_printable("\xE2\x9D\x8C failed: \x1b]0;title\x07");
    err_line("as it is\tkept");
  });
  // err_printable escapes control characters, while err_line passes the tab through.
  EXPECT_EQ(err, "\xE2\x9D\x8C failed: \\x1b]0;title\\x07\nas it is\tkept\n");
}

}  // namespace
}  // namespace pelnara::base::console
