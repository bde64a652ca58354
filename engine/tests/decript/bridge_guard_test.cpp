// The bridge check's bound on nonces ahead of the clock, with a clock the
// tests set by hand.
#include "core/decript.hpp"

#include <gtest/gtest.h>

#include "pelnara/base/crypto.hpp"

using namespace pelnara::engine::decript;

namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kStart = 1'714'521'600'000;  // 2024-05-01, milliseconds

struct HandClock {
  std::int64_t wall = kStart;
  std::int64_t steady = 5'000;
  BridgeClock clock() {
    return {[this] { return wall; }, [this] { return steady; }};
  }
  void advance(std::int64_t ms) {
    wall += ms;
    steady += ms;
  }
};

class BridgeGuardTest : public ::testing::Test {
 protected:
  const pelnara::base::Key32 key_ = pelnara::base::derive_key_from_identifier("bridge-guard-test");
  HandClock time_;
  BridgeGuard guard_{key_, time_.clock()};

  std::optional<std::string_view> send(std::int64_t nonce) {
    const std::string text = std::to_string(nonce);
    const std::string message = "get-projects:" + text;
    return guard_.verify(text, pelnara::base::hmac_sha256_hex(key_, pelnara::base::as_bytes(message)), "get-projects");
  }
};

TEST_F(BridgeGuardTest, NonceMoreThanFiveMinutesAheadIsInvalidAndLocksNothing) {
  struct Case {
    std::int64_t nonce;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {INT64_MAX, kInvalidParameters},
      {kStart + 365 * 24 * kHour, kInvalidParameters},
      {kStart + 5 * kMinute + 1, kInvalidParameters},
      {kStart - kHour, std::nullopt},  // a slow desktop clock is fine
      {kStart + 5 * kMinute, std::nullopt},
      {kStart + 5 * kMinute, kOldRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce - kStart);
    EXPECT_EQ(send(c.nonce), c.refusal);
  }
  EXPECT_EQ(guard_.last_nonce(), kStart + 5 * kMinute);
  // A minute later the bound is the clock's minute on, whatever was accepted.
  time_.advance(kMinute);
  EXPECT_EQ(send(kStart + 6 * kMinute + 1), kInvalidParameters);
  EXPECT_EQ(send(kStart + 6 * kMinute), std::nullopt);
}

// Each nonce just inside the bound of the last accepted one: were the bound
// carried forward from accepted nonces, 300 of them in 0.1 s would move it 25
// hours ahead and lock the desktop out as "Duplicate/Old Request Detected".
TEST_F(BridgeGuardTest, AChainOfNoncesEachJustInsideTheBoundCannotWalkItAhead) {
  constexpr std::int64_t kStep = 5 * kMinute - 1'000;
  std::int64_t last_accepted = kStart;
  ASSERT_EQ(send(last_accepted), std::nullopt);
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) time_.advance(1);  // 0.1 s for the lot
    if (!send(last_accepted + kStep)) {
      last_accepted += kStep;
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_LE(guard_.last_nonce(), kStart + 5 * kMinute);
  EXPECT_EQ(send(guard_.last_nonce() + kStep), kInvalidParameters);
  // The desktop's own clock gets in once it has passed the accepted nonce.
  time_.advance(5 * kMinute);
  EXPECT_EQ(send(time_.wall), std::nullopt);
}

TEST_F(BridgeGuardTest, WallClockStepBackOfAnHourKeepsTheCountingDesktopIn) {
  // The desktop counts on from its last nonce when its clock goes back.
  std::int64_t desktop = kStart;
  ASSERT_EQ(send(desktop), std::nullopt);
  time_.wall -= kHour;
  for (int i = 0; i < 200; ++i) {
    time_.advance(1'000);
    desktop += 1'000;
    ASSERT_EQ(send(desktop), std::nullopt) << "after " << i + 1 << " s";
  }
  // Still bounded: the last accepted nonce carried forward plus five minutes.
  time_.advance(10 * kMinute);
  const std::int64_t bound = desktop + 15 * kMinute;
  EXPECT_EQ(send(bound + 1), kInvalidParameters);
  EXPECT_EQ(send(bound), std::nullopt);
  // Once the wall clock is the later one again, it sets the bound.
  time_.wall = bound + kHour;
  EXPECT_EQ(send(bound + kHour + 5 * kMinute), std::nullopt);
}

}  // namespace
