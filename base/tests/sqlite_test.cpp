/*
 * Runs the SQLite wrapper against a real database file, using two connections in some tests so
 * that one can hold the write lock while the other waits or gives up. The fixture creates the file
 * with one empty table, and each test then opens its own connections with a limit in milliseconds
 * on how long to wait for a lock. Later tests check that bound statements report their row counts,
 * and that the transaction helper commits, rolls back or never starts its body. Errors come back
 * as values carrying a text, which the assertions print or compare.
 */
#include "pelnara/base/sqlite.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "pelnara/testing/temp_folder.hpp"

using namespace pelnara::base;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {
// GoogleTest builds a new fixture object for each test, so rows written by one test are not seen
// by the next.
class BusyWait : public ::testing::Test {
 protected:
  pelnara::testing::TempFolder temp_;
  // Members initialise in declaration order, so temp_ must stay above dir_, and dir_ above file_.
  fs::path dir_ = temp_.path();
  fs::path file_ = dir_ / "shared.db";
  void SetUp() override {
    auto c = sqlite::Connection::open(file_, milliseconds(1000));
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->exec("CREATE TABLE t (v INTEGER)"));
  }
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

    // Written by the releasing thread and read here only after join(), which makes the plain
    // variable free of a data race.
    Clock::time_point released;
    std::thread releaser([&] {
      std::this_thread::sleep_for(hold);
      ASSERT_TRUE(held->commit());
      released = Clock::now();
    });
    auto waiter = sqlite::Connection::open(file_, milliseconds(5000));
    ASSERT_TRUE(waiter) << waiter.error();
    {
      // The constructor itself waits for the lock; begun() only reports how that went.
      sqlite::ImmediateTransaction write(*waiter);
      // Taken before join(), so that waiting for the other thread to end is not counted as waiting
      // for the lock.
      auto acquired = Clock::now();
      releaser.join();
      ASSERT_TRUE(write.begun()) << write.begun().error();
      ASSERT_TRUE(waiter->exec("INSERT INTO t VALUES (1)"));
      ASSERT_TRUE(write.commit());
      // The waiter may get the lock before the other thread has noted the time, giving a negative
      // difference; the starting value of 0 absorbs it. The cast drops fractions, so 29.9 ms
      // counts as 29 and passes.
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

  // A limit of 0 must fail at once, within 100 ms; a limit of 150 must fail after at least 150 ms
  // and before 250 ms.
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

namespace {
// Returns -1 on failure, which no real count can equal.
std::int64_t count_rows(sqlite::Connection& c) {
  auto s = c.prepare("SELECT count(*) FROM t");
  if (!s || !s->step()) return -1;
  return std::get<std::int64_t>(s->column(0));
}
}  // namespace

TEST_F(BusyWait, RunBindsTheValuesAndCountsTheChangedRows) {
  auto c = sqlite::Connection::open(file_, milliseconds(1000));
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->exec("INSERT INTO t VALUES (1), (2), (2)"));
  // Values bind by position: ?1 is 5 and ?2 is 2, so of the rows 1, 2, 2 the last two change.
  auto changed = sqlite::run(*c, "UPDATE t SET v = ?1 WHERE v = ?2", {std::int64_t{5}, std::int64_t{2}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 2);
  EXPECT_FALSE(sqlite::run(*c, "UPDATE t SET v = ?1", {std::int64_t{1}, std::int64_t{2}}));  // one value too many
  EXPECT_FALSE(sqlite::run(*c, "UPDATE nowhere SET v = 1"));
}

TEST_F(BusyWait, TransactionCommitsWhatTheBodyDid) {
  auto c = sqlite::Connection::open(file_, milliseconds(1000));
  ASSERT_TRUE(c) << c.error();
  // The return type is spelled out because the two return statements have different types and
  // could not be deduced.
  auto done = sqlite::in_immediate_transaction(*c, [&]() -> tl::expected<int, std::string> {
    if (auto r = sqlite::run(*c, "INSERT INTO t VALUES (1)"); !r) return tl::unexpected(r.error());
    return 7;
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, 7);
  // A second connection sees only committed rows, whereas c would also see its own uncommitted
  // insert.
  auto other = sqlite::Connection::open(file_, milliseconds(1000));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(count_rows(*other), 1);
}

TEST_F(BusyWait, TransactionRollsBackWhenAStatementFails) {
  auto c = sqlite::Connection::open(file_, milliseconds(1000));
  ASSERT_TRUE(c) << c.error();
  auto done = sqlite::in_immediate_transaction(*c, [&]() -> tl::expected<void, std::string> {
    // This insert succeeds, so the count of 0 below proves a rollback.
    if (auto r = sqlite::run(*c, "INSERT INTO t VALUES (1)"); !r) return tl::unexpected(r.error());
    if (auto r = sqlite::run(*c, "INSERT INTO missing VALUES (2)"); !r) return tl::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("missing"), std::string::npos) << done.error();
  EXPECT_EQ(count_rows(*c), 0);
  // Nothing is left open: the next transaction begins.
  EXPECT_TRUE(sqlite::in_immediate_transaction(*c, [] { return tl::expected<void, std::string>{}; }));
}

TEST_F(BusyWait, TransactionSkipsTheBodyWhenTheWriteLockIsTaken) {
  auto holder = sqlite::Connection::open(file_, milliseconds(1000));
  auto c = sqlite::Connection::open(file_, milliseconds(20));
  ASSERT_TRUE(holder && c);
  // Begun by a plain statement, so the lock stays held until the ROLLBACK at the end.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  bool ran = false;
  auto done = sqlite::in_immediate_transaction(*c, [&] {
    ran = true;
    return tl::expected<void, std::string>{};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "database is locked");
  EXPECT_FALSE(ran);
  ASSERT_TRUE(holder->exec("ROLLBACK"));
}
