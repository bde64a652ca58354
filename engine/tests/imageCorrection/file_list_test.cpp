// The bulk job's folder walk where the tree leads back into itself.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "api/imageCorrection.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace pelnara::engine::imageCorrection {
namespace {

namespace fs = std::filesystem;
using pelnara::testing::TempFolder;
using pelnara::testing::write_text;

// A tree with a photo at the top and one in a sub-folder.
void write_tree(const fs::path& top) {
  write_text(top / "IMG_0001 party.jpg", "x");
  write_text(top / "day one" / "Wedding_0002.JPG", "x");
}

TEST(BulkFileList, APathTheSystemReadsShorterEndsTheWalk) {
  // The system reads the path up to its NUL, so every entry below the text
  // names the top folder again: the walk ends instead of going down forever.
  TempFolder tmp;
  write_tree(tmp.path());
  const std::string cut = tmp.path().string() + std::string("\0/x", 3);
  EXPECT_TRUE(getFilesList(cut).empty());
}

// A bind mount of the top folder inside itself, made in a private mount
// namespace of a child process (root only); the child answers the count.
TEST(BulkFileList, AFolderMountedInsideItselfIsEnteredOnce) {
  TempFolder tmp;
  write_tree(tmp.path());
  fs::create_directory(tmp.path() / "loop");
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer[0]);
    int code = 100;  // no namespace: skipped
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(tmp.path().c_str(), (tmp.path() / "loop").c_str(), nullptr, MS_BIND, nullptr) == 0) {
      code = static_cast<int>(getFilesList(tmp.path()).size());
    }
    const char byte = static_cast<char>(code);
    (void)!::write(answer[1], &byte, 1);
    ::_exit(0);
  }
  ::close(answer[1]);
  char byte = 0;
  const auto got = ::read(answer[0], &byte, 1);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 1);
  if (byte == 100) GTEST_SKIP() << "a private mount namespace needs root; the bind-mount loop is not tested";
  EXPECT_EQ(byte, 2) << "each photo once, the mount inside not entered";
}

}  // namespace
}  // namespace pelnara::engine::imageCorrection
