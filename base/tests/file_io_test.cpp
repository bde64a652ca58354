/*
 * Runs the file helpers against a real file system, pipes and locks, and checks both the result
 * and what is left behind. The AtomicFile tests work in a temporary folder from the fixture, so
 * counting or listing its entries shows a leftover temporary. The tests on stale temporaries
 * backdate files with age_by and hold locks with flock, because age, name and lock together decide
 * whether a writer may delete one. The remaining tests drive write_all through pipes and
 * private_temp_folder through a TMPDIR of their own.
 */
#include "pelnara/base/file_io.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "pelnara/testing/temp_folder.hpp"

#include "pelnara/base/crypto.hpp"

using namespace pelnara::base;
namespace fs = std::filesystem;

namespace {
using pelnara::testing::eventually;
using pelnara::testing::read_text;
// The zeroed struct makes a failed stat come back as mode 0, which matches none of the modes the
// tests expect. The mask drops the file type bits, so a regular file's 0100600 becomes 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
class AtomicFile : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initialiser reads this member; members are initialised
  // in declaration order.
  pelnara::testing::TempFolder temp_;
  fs::path dir_ = temp_.path();
};
}  // namespace

TEST_F(AtomicFile, CreatesAndReplacesWithModeAndLeavesNoTemporary) {
  auto target = dir_ / "auth.json";
  ASSERT_TRUE(write_file_atomic(target, "first", {.mode = 0600}));
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_file_atomic(target, "second", {.mode = 0600}));
  EXPECT_EQ(read_text(target), "second");
  // One entry means the target alone; a temporary left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, KeepsExistingModeAndFollowsLinksWhenAsked) {
  auto real = dir_ / "photo.jpg";
  std::ofstream(real) << "old";
  // Set explicitly so that the mode expected below does not depend on the umask of the test run.
  fs::permissions(real, static_cast<fs::perms>(0640));
  auto link = dir_ / "link.jpg";
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_file_atomic(link, "new", {.keep_existing_mode = true, .follow_symlink = true}));
  // A rename onto the link's own path would turn it into a regular file and leave the real file
  // holding "old".
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(real), "new");
  EXPECT_EQ(mode_of(real), 0640u);
}

TEST_F(AtomicFile, StreamedContentReplacesTheFileOnlyWhenTheWriterFinishes) {
  auto target = dir_ / "photo.jpg";
  std::ofstream(target) << "old";
  // Some bytes are written before the failure on purpose: a replacement done in place would by now
  // have destroyed "old", whereas one done in a separate file leaves it readable.
  auto failed = replace_user_file_with(target, [](int fd) -> pelnara::Result<void> {
    if (auto written = write_all(fd, "half of the new"); !written) return written;
    return pelnara::fail("Encoder stopped");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Encoder stopped");
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);

  // Both pieces go to the same descriptor and so follow each other at its file offset. A failed
  // first piece is returned at once, which makes the whole replacement fail.
  ASSERT_TRUE(replace_user_file_with(target, [](int fd) {
    if (auto first = write_all(fd, "new "); !first) return first;
    return write_all(fd, "picture");
  }));
  EXPECT_EQ(read_text(target), "new picture");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, MissingFolderFailsWithOsErrorText) {
  auto result = write_file_atomic(dir_ / "absent" / "f", "x");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error 2)"), std::string::npos) << result.error();
}

// The system would stop at the NUL and reach "photo 2024-05-01 ü.jpg"; every
// reader and writer refuses the whole text instead, and the file is untouched.
TEST_F(AtomicFile, PathsThatANulCutsShortAreRefused) {
  const auto real = dir_ / "photo 2024-05-01 \xC3\xBC.jpg";
  std::ofstream(real) << "the user's photo";
  // The explicit length 5 counts the NUL and ".txt". Without it the string constructor would stop
  // at the NUL and append nothing, and the case would test an ordinary path.
  const fs::path cut = real.string() + std::string("\0.txt", 5);
  // Here the NUL sits in the folder part: cut short, this path would name dir_ itself. The 12 is
  // one NUL plus the eleven characters of "/elsewhere/".
  const fs::path cut_folder = dir_.string() + std::string("\0/elsewhere/", 12) + "x.jpg";
  auto fill = [](int fd) { return write_all(fd, "replaced"); };
  struct Case {
    std::string label;
    std::function<pelnara::Result<void>()> call;
  } cases[] = {
      {"write_file_atomic", [&] { return write_file_atomic(cut, "replaced"); }},
      {"write_file_atomic through a cut folder", [&] { return write_file_atomic(cut_folder, "replaced"); }},
      {"replace_user_file", [&] { return replace_user_file(cut, "replaced"); }},
      {"replace_user_file_with", [&] { return replace_user_file_with(cut, fill); }},
      {"copy_file_atomic target", [&] { return copy_file_atomic(real, cut); }},
      {"copy_file_atomic source", [&] { return copy_file_atomic(cut, dir_ / "copy.jpg"); }},
      {"check_writable", [&] { return check_writable(cut); }},
      {"read_file",
       [&]() -> pelnara::Result<void> {
         // read_file yields content on success, so its result is reduced to success or error text
         // to fit the common signature of the table.
         if (auto read = read_file(cut); !read) return pelnara::fail(read.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = c.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the path holds a NUL character");
    EXPECT_EQ(read_text(real), "the user's photo");
    // A single entry also rules out a "copy.jpg" made from the cut source and a temporary made
    // before the path was checked.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
  }
}

namespace {
// Sets a file's modification time `seconds` into the past.
void age_by(const fs::path& p, int seconds) {
  // utimensat takes the access time first and the modification time second; both get the same past
  // moment.
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  // A fatal assertion returns from this helper alone, not from the calling test, and needs the
  // function to return void.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}
bool locked_by_someone(const fs::path& p) {
  // A flock lock belongs to the open file description, so this separate open conflicts with a lock
  // held elsewhere even in the same process. If the attempt succeeds, the lock just taken goes
  // away with the close. A file that cannot be opened counts as not locked.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted to be comparable with a
  // sorted list.
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

// A writer killed mid-write leaves its temporary; the next writer of the same
// file removes it, but not one that a live writer holds, a fresh one, or
// anything not named as its own.
TEST_F(AtomicFile, WritersRemoveStaleTemporariesOfTheirTarget) {
  using Writer = std::function<tl::expected<void, std::string>(const fs::path&)>;
  // Each writer must leave "new" in the target, the copying one by way of source.bin, so one set
  // of checks serves them all.
  const Writer writers[] = {
      [](const fs::path& t) { return write_file_atomic(t, "new"); },
      [](const fs::path& t) { return replace_user_file(t, "new"); },
      [&](const fs::path& t) { return copy_file_atomic(dir_ / "source.bin", t); },
  };
  for (const auto& write : writers) {
    // Start from an empty folder for each writer, so that one round's survivors cannot affect the
    // next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The first two entries are old, unlocked and named with twelve lowercase hex digits, so they
    // must go. The others each miss one condition: too fresh, locked, another target, a word
    // instead of digits, uppercase digits, thirteen digits, or no leading dot. Ages 30 and 61
    // place the limit somewhere between those two.
    struct Entry {
      std::string name;
      int age;
      bool kept;
    } const entries[] = {
        {".photo.jpg.0123456789ab.tmp", 120, false},
        {".photo.jpg.ba9876543210.tmp", 61, false},
        {".photo.jpg.aaaaaaaaaaaa.tmp", 30, true},   // fresh
        {".photo.jpg.bbbbbbbbbbbb.tmp", 120, true},  // held below
        {".other.jpg.0123456789ab.tmp", 120, true},
        {".photo.jpg.backup.tmp", 120, true},
        {".photo.jpg.0123456789AB.tmp", 120, true},
        {".photo.jpg.0123456789abc.tmp", 120, true},
        {"photo.jpg.0123456789ab.tmp", 120, true},
    };
    std::ofstream(dir_ / "source.bin") << "new";
    std::vector<std::string> expected{"photo.jpg", "source.bin"};
    for (const auto& e : entries) {
      std::ofstream(dir_ / e.name) << "partial";
      // Ageing has to follow the write, which sets the modification time to now. The stream is a
      // temporary and is already closed here.
      age_by(dir_ / e.name, e.age);
      if (e.kept) expected.push_back(e.name);
    }
    // A folder with a fitting name and age must stay as well, since it is not a file a writer
    // could have left.
    fs::create_directory(dir_ / ".photo.jpg.cccccccccccc.tmp");
    age_by(dir_ / ".photo.jpg.cccccccccccc.tmp", 120);
    expected.push_back(".photo.jpg.cccccccccccc.tmp");
    std::sort(expected.begin(), expected.end());

    // The lock lasts as long as this descriptor is open, so it is closed after the writer has
    // returned and not before.
    int held = ::open((dir_ / ".photo.jpg.bbbbbbbbbbbb.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto written = write(dir_ / "photo.jpg");
    ::close(held);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_text(dir_ / "photo.jpg"), "new");
    EXPECT_EQ(names_in(dir_), expected);
  }
}

// While a writer copies, its temporary is locked, so even an old one survives
// another writer of the same file.
TEST_F(AtomicFile, AWriterHoldsItsTemporaryLockedUntilItIsInPlace) {
  // The source is a FIFO because its reader sees end of file only once the writing end is closed.
  // The copy therefore stays unfinished for as long as the test holds feed.
  auto fifo = dir_ / "feed";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto target = dir_ / "photo.jpg";
  tl::expected<void, std::string> copied;
  std::thread copier([&] { copied = copy_file_atomic(fifo, target); });
  // Opening the writing end blocks until the copier has opened the reading end, so the two threads
  // meet here.
  int feed = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(feed, 0);

  fs::path temporary;
  const auto a_millisecond = std::chrono::milliseconds(1);
  eventually(
      [&] {
        for (const auto& name : names_in(dir_))
          if (name.starts_with(".photo.jpg.")) temporary = dir_ / name;
        return !temporary.empty();
      },
      std::chrono::seconds(2), a_millisecond);
  ASSERT_FALSE(temporary.empty());
  ASSERT_EQ(::write(feed, "first ", 6), 6);
  // Wait for the bytes to arrive before ageing the file; a later write would set its modification
  // time back to now.
  eventually([&] { return fs::file_size(temporary) >= 6; }, std::chrono::seconds(2), a_millisecond);
  // Ten minutes is far beyond the age at which unlocked temporaries are removed, which leaves the
  // lock as the reason for it to survive.
  age_by(temporary, 600);
  EXPECT_TRUE(locked_by_someone(temporary));
  ASSERT_TRUE(write_file_atomic(target, "other"));
  EXPECT_TRUE(fs::exists(temporary));

  ASSERT_EQ(::write(feed, "copy", 4), 4);
  ::close(feed);
  // The join must come before copied is read, because the other thread assigns it by reference.
  copier.join();
  ASSERT_TRUE(copied) << copied.error();
  // The copy finishes last, so its content replaces the "other" written in the meantime.
  EXPECT_EQ(read_text(target), "first copy");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"feed", "photo.jpg"}));
}

// More than a pipe holds, read on another thread: the writer sees short
// writes and must carry on until everything is through.
TEST(WriteAll, WritesEverythingThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::string received;
  // The reader has to run at the same time: with nobody draining the pipe, write_all would block
  // as soon as it was full.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  auto written = write_all(fds[1], content);
  ::close(fds[1]);
  // The reader's loop ends when read returns 0, which needs the writing end closed first; joining
  // before that would hang.
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(received, content);
}

TEST(WriteAll, FailsWithTheSystemErrorText) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto written = write_all(fds[0], "x");  // the read end cannot be written
  ::close(fds[0]);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), os_error_text(EBADF));
}

// The fixed-name files of both programs live here; a folder that another
// user could have planted or can write into is refused, never used.
TEST(PrivateTempFolder, IsMadePrivateAndRefusesFoldersOthersCouldTouch) {
  pelnara::testing::TempFolder temp;
  pelnara::testing::ScopedEnv env("TMPDIR", temp.path().string());
  // The user id is part of the name, so user 1000 gets "pelnara-1000" under TMPDIR.
  const fs::path expected = temp.path() / ("pelnara-" + std::to_string(::getuid()));

  auto made = private_temp_folder();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, expected);
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_TRUE(private_temp_folder()) << "an existing private folder is used again";

  ::chmod(expected.c_str(), 0770);
  // The folder still belongs to this user, but its group can now write into it. The call must
  // report that, not quietly reuse the folder.
  auto open_to_group = private_temp_folder();
  ASSERT_FALSE(open_to_group);
  EXPECT_EQ(open_to_group.error(), expected.string() + " is not a private folder of this user");

  fs::remove(expected);
  fs::create_directory(temp.path() / "elsewhere");
  ::chmod((temp.path() / "elsewhere").c_str(), 0700);
  // The link's target has mode 0700 and the right owner, so a check that followed links would
  // accept it.
  fs::create_directory_symlink(temp.path() / "elsewhere", expected);
  EXPECT_FALSE(private_temp_folder()) << "a link, even to a private folder";

  // Removes the link itself and leaves its target folder alone.
  fs::remove(expected);
  pelnara::testing::write_text(expected, "x");
  EXPECT_FALSE(private_temp_folder()) << "a file in its place";
}
