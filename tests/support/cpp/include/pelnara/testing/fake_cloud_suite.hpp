// A fixture base whose suite shares one stand-in cloud: starting the peer
// takes a process, so it is started once per suite and emptied per test.
#pragma once
#include <gtest/gtest.h>

#include "pelnara/testing/fake_cloud.hpp"
#include "pelnara/testing/scoped_env.hpp"

namespace pelnara::testing {

class FakeCloudSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new FakeCloud(); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }

  // Empties the cloud and points PELNARA_CLOUD_URL at it for the test.
  void reset_cloud() {
    fake->reset();
    cloud_url_.set("PELNARA_CLOUD_URL", fake->base_url());
  }

  static inline FakeCloud* fake = nullptr;

 private:
  ScopedEnv cloud_url_;
};

}  // namespace pelnara::testing
