/*
 * Checks the free space test that precedes a job: file sizes are summed, 30% is added and the sum
 * is compared with what a provider reports as free. Most tests pass a provider returning a fixed
 * number, so the results do not depend on the real disk. The volume lookup is tested separately,
 * once on the real file system and once with a scripted statvfs, which is then joined to the full
 * check.
 */
#include "core/diskSizeCheck.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "pelnara/base/result.hpp"
#include "pelnara/testing/temp_folder.hpp"

using namespace pelnara::engine;
namespace fs = std::filesystem;

namespace {

class DiskCheck : public ::testing::Test {
 protected:
  pelnara::testing::TempFolder temp_;
  // Initialised from temp_, so it has to stay declared after it.
  fs::path dir_ = temp_.path();
  fs::path last_queried_;

  fs::path file_of(const std::string& name, std::size_t size) {
    fs::path p = dir_ / name;
    // The stream is a temporary and closes at the end of this statement, so the full size is on
    // disk before the path is returned.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  // The provider records the path it was asked about in last_queried_. It captures this, so it
  // must not outlive the fixture.
  disk::FreeSpaceProvider free_of(std::uint64_t bytes) {
    return [this, bytes](const fs::path& p) -> pelnara::Result<std::uint64_t> {
      last_queried_ = p;
      return bytes;
    };
  }
};

TEST_F(DiskCheck, AnswersTheRecordOfEachCase) {
  // 1,000,000 / 1,048,576 prints as 0.95 MB, and with 30% added 1,300,000 bytes print as 1.24 MB.
  // With 1,299,999 bytes free the shortfall is one byte: it prints as 0.00 MB, yet the answer is
  // still an error.
  auto mb = file_of("a.jpg", 1000000);
  struct Case {
    std::vector<fs::path> paths;
    std::uint64_t free;
    Json expected;
  } cases[] = {
      {{}, 0, {{"status", "error"}, {"message", "No files to process"}}},
      {{dir_ / "missing.jpg", file_of("empty.jpg", 0)}, 0,
       {{"status", "error"}, {"message", "Files not found or 0 bytes size."}}},
      {{mb}, 1000000,
       {{"status", "error"},
        {"message", "Insufficient Space (30% margin required)"},
        {"required_with_margin", "1.24 MB"},
        {"actual_files_size", "0.95 MB"},
        {"available_now", "0.95 MB"},
        {"shortfall", "0.29 MB"}}},
      // Equality is enough.
      {{mb, dir_ / "missing.jpg"}, 1300000,
       {{"status", "success"},
        {"total_files_size", "0.95 MB"},
        {"safe_margin_kept", "1.24 MB"},
        {"available_space", "1.24 MB"}}},
      {{mb}, 1299999,
       {{"status", "error"},
        {"message", "Insufficient Space (30% margin required)"},
        {"required_with_margin", "1.24 MB"},
        {"actual_files_size", "0.95 MB"},
        {"available_now", "1.24 MB"},
        {"shortfall", "0.00 MB"}}},
      {{mb}, 1ull << 30,
       {{"status", "success"},
        {"total_files_size", "0.95 MB"},
        {"safe_margin_kept", "1.24 MB"},
        {"available_space", "1.00 GB"}}},
  };
  for (const auto& c : cases) {
    auto record = disk::check_disk_space(c.paths, free_of(c.free));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->dump(), c.expected.dump());
  }
}

TEST_F(DiskCheck, FormatsAroundTheGigabyteBoundary) {
  EXPECT_EQ(disk::format_size(1073741824.0), "1.00 GB");
  // The unit is chosen before rounding: one byte under a gigabyte stays in MB and rounds up to
  // 1024.00.
  EXPECT_EQ(disk::format_size(1073741823.0), "1024.00 MB");
  EXPECT_EQ(disk::format_size(0.0), "0.00 MB");
  EXPECT_EQ(disk::format_size(5.5 * 1073741824.0), "5.50 GB");
}

TEST_F(DiskCheck, QueriesTheVolumeOfTheFirstPathResolved) {
  auto first = file_of("b.jpg", 10);
  // The folder must exist, or the ".." after it could not be followed on disk.
  fs::create_directory(dir_ / "sub");
  fs::path relative_way = dir_ / "sub" / ".." / "b.jpg";
  ASSERT_TRUE(disk::check_disk_space({relative_way, dir_ / "other.jpg"}, free_of(1000)));
  EXPECT_EQ(last_queried_, fs::canonical(first));
}

TEST_F(DiskCheck, RealVolumeOfAMissingPathIsItsNearestExistingFolder) {
  auto inside = disk::volume_free_bytes(dir_ / "not" / "yet" / "there.jpg");
  auto folder = disk::volume_free_bytes(dir_);
  ASSERT_TRUE(inside) << inside.error();
  ASSERT_TRUE(folder) << folder.error();
  // The two figures are not compared, since other programs may change the free space between the
  // calls.
  EXPECT_GT(*inside, 0u);
}

// The blocks reserved for root are no room for an ordinary user's job.
TEST_F(DiskCheck, CountsOnlyTheBlocksAnOrdinaryUserCanWrite) {
  std::vector<fs::path> asked;
  auto volume = [&](const char* path, struct statvfs* st) {
    asked.emplace_back(path);
    // Only the test's own folder answers; for other paths the lookup gets ENOENT and has to climb
    // to the parent.
    if (fs::path(path) != dir_ && fs::path(path) != fs::canonical(dir_)) {
      errno = ENOENT;
      return -1;
    }
    *st = {};
    st->f_bsize = 8192;
    // Differs from f_bsize on purpose of the check: block counts are in units of f_frsize, so 250
    // blocks are 1,024,000 bytes, where f_bsize would give twice that.
    st->f_frsize = 4096;
    st->f_blocks = 1000;
    st->f_bfree = 600;
    st->f_bavail = 250;
    return 0;
  };
  auto bytes = disk::volume_free_bytes(dir_ / "later" / "x.jpg", volume);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, 250u * 4096u);
  EXPECT_EQ(asked, (std::vector<fs::path>{dir_ / "later" / "x.jpg", dir_ / "later", dir_}));

  // 1.3 MB needed: the free blocks would hold it, the available ones do not.
  auto record = disk::check_disk_space({file_of("d.jpg", 1000000)},
                                       [&](const fs::path& p) { return disk::volume_free_bytes(p, volume); });
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["status"], "error");
  // 1,024,000 / 1,048,576 is 0.98 when rounded.
  EXPECT_EQ((*record)["available_now"], "0.98 MB");
}

// Too little space is a normal record with status "error"; a provider that fails gives no record
// at all, and its message is passed on unchanged.
TEST_F(DiskCheck, AProviderFailureIsAFaultOfTheCheck) {
  auto record = disk::check_disk_space({file_of("c.jpg", 5)}, [](const fs::path&) {
    return pelnara::Result<std::uint64_t>(tl::unexpect, "no such drive");
  });
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "no such drive");
}

}  // namespace
