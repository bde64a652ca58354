#include "pelnara/base/file_io.hpp"

#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pelnara/base/crypto.hpp"

using namespace pelnara::base;
namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
class AtomicFile : public ::testing::Test {
 protected:
  fs::path dir_ = fs::temp_directory_path() / ("pelnara-atomic-" + hex_lower(random_bytes(6)));
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
};
}  // namespace

TEST_F(AtomicFile, CreatesAndReplacesWithModeAndLeavesNoTemporary) {
  auto target = dir_ / "auth.json";
  ASSERT_TRUE(write_file_atomic(target, "first", {.mode = 0600}));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_file_atomic(target, "second", {.mode = 0600}));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, KeepsExistingModeAndFollowsLinksWhenAsked) {
  auto real = dir_ / "photo.jpg";
  std::ofstream(real) << "old";
  fs::permissions(real, static_cast<fs::perms>(0640));
  auto link = dir_ / "link.jpg";
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_file_atomic(link, "new", {.keep_existing_mode = true, .follow_symlink = true}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "new");
  EXPECT_EQ(mode_of(real), 0640u);
}

TEST_F(AtomicFile, MissingFolderFailsWithOsErrorText) {
  auto result = write_file_atomic(dir_ / "absent" / "f", "x");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error 2)"), std::string::npos) << result.error();
}
