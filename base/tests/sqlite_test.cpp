#include "pelnara/base/sqlite.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "pelnara/base/crypto.hpp"

using namespace pelnara::base;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {
class BusyWait : public ::testing::Test {
 protected:
  fs::path dir_ = fs::temp_directory_path() / ("pelnara-sqlite-" + hex_lower(random_bytes(6)));
  fs::path file_ = dir_ / "shared.db";
  void SetUp() override {
    fs::create_directories(dir_);
    auto c = sqlite::Connection::open(file_, milliseconds(1000));
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->exec("CREATE TABLE t (v INTEGER)"));
  }
  void TearDown() override { fs::remove_all(dir_); }
};
}  // namespace

// A write holds the lock for well under a millisecond, so a waiting writer
// must get it within a few milliseconds of its release, however long it has
// already waited (a growing back-off would sleep up to 100 ms past it).
TEST_F(BusyWait, AWaitingWriterProceedsSoonAfterTheLockIsReleased) {
  milliseconds worst{0};
  for (milliseconds hold : {milliseconds(240), milliseconds(340), milliseconds(440)}) {
    auto holder = sqlite::Connection::open(file_, milliseconds(1000));
    ASSERT_TRUE(holder) << holder.error();
    auto held = std::make_unique<sqlite::ImmediateTransaction>(*holder);
    ASSERT_TRUE(held->begun()) << held->begun().error();

    Clock::time_point released;
    std::thread releaser([&] {
      std::this_thread::sleep_for(hold);
      ASSERT_TRUE(held->commit());
      released = Clock::now();
    });
    auto waiter = sqlite::Connection::open(file_, milliseconds(5000));
    ASSERT_TRUE(waiter) << waiter.error();
    {
      sqlite::ImmediateTransaction write(*waiter);
      auto acquired = Clock::now();
      releaser.join();
      ASSERT_TRUE(write.begun()) << write.begun().error();
      ASSERT_TRUE(waiter->exec("INSERT INTO t VALUES (1)"));
      ASSERT_TRUE(write.commit());
      worst = std::max(worst, std::chrono::duration_cast<milliseconds>(acquired - released));
    }
  }
  EXPECT_LT(worst.count(), 30) << "worst wait after the release: " << worst.count() << " ms";
}

TEST_F(BusyWait, GivesUpWithTheLockedTextWhenTheLimitRunsOut) {
  auto holder = sqlite::Connection::open(file_, milliseconds(1000));
  ASSERT_TRUE(holder) << holder.error();
  sqlite::ImmediateTransaction held(*holder);
  ASSERT_TRUE(held.begun());

  for (milliseconds limit : {milliseconds(0), milliseconds(150)}) {
    auto waiter = sqlite::Connection::open(file_, limit);
    ASSERT_TRUE(waiter) << waiter.error();
    auto started = Clock::now();
    auto r = waiter->exec("BEGIN IMMEDIATE");
    auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "database is locked");
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, limit + milliseconds(100)) << waited.count() << " ms";
  }
}
