// A fixture base whose suite shares one stand-in cloud: starting the peer
// takes a process, so it is started once per suite and emptied per test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "pelnara/testing/fake_cloud.hpp"

namespace pelnara::testing {

class FakeCloudSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new FakeCloud(); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }

  // Empties the cloud and points PELNARA_CLOUD_URL at it.
  static void reset_cloud() {
    fake->reset();
    setenv("PELNARA_CLOUD_URL", fake->base_url().c_str(), 1);
  }

  static inline FakeCloud* fake = nullptr;
};

}  // namespace pelnara::testing
