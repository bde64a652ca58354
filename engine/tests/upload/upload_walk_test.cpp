// The upload job's folder walk, run in this process on folders of the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/upload/upload_job.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace pelnara::engine::upload;

namespace {

// The system reads a path only up to a NUL byte, so every level of the walk
// below "Shoot\0x" lists "Shoot" again; the folder already on the walk's path
// is not entered, and the job ends.
TEST(UploadWalk, AFolderAlreadyOnTheWalksPathIsNotEnteredAgain) {
  pelnara::testing::TempAppData app_data;
  pelnara::testing::TempFolder photos;
  fs::create_directories(photos.path() / "Shoot" / "Day 1 – Mehendi");
  const SyncRequest request{"walk-loop", photos.str("Shoot") + std::string("\0x", 2), "Asha", "2024-05-01",
                            std::nullopt};
  ASSERT_TRUE(begin_job(request.project_id));
  upload_worker(request);
  const auto record = progress_of(request.project_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("status"), "completed");
  EXPECT_EQ(record->at("total_uploaded"), 0);
  EXPECT_TRUE(record->at("recently_uploaded").empty());
  // The job has ended, so the project takes its next one.
  EXPECT_TRUE(begin_job(request.project_id));
  upload_worker(request);
}

}  // namespace
