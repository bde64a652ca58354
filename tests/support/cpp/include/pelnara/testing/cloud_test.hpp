// The desktop's cloud client against the stand-in cloud: an in-memory
// session and a fixture signed in as user 42.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pelnara/testing/fake_cloud_suite.hpp"
#include "pelnara_server/cloud_client.hpp"

namespace pelnara::testing {

// A plain in-memory session, one lock per value as the application state has.
class MemorySession : public cloud::CloudSession {
 public:
  std::optional<std::string> server_public_key() const override { return get(key_mutex_, key_); }
  std::optional<std::string> access_token() const override { return get(access_mutex_, access_); }
  std::optional<std::string> refresh_token() const override { return get(refresh_mutex_, refresh_); }
  void set_access_token(std::string_view token) override { set(access_mutex_, access_, std::string(token)); }
  void clear_tokens() override {
    std::scoped_lock lock(access_mutex_, refresh_mutex_);
    access_.reset();
    refresh_.reset();
  }
  void set_public_key(std::optional<std::string> key) { set(key_mutex_, key_, std::move(key)); }
  void set_refresh_token(std::optional<std::string> token) { set(refresh_mutex_, refresh_, std::move(token)); }
  void set_access(std::optional<std::string> token) { set(access_mutex_, access_, std::move(token)); }

 private:
  static std::optional<std::string> get(std::mutex& m, const std::optional<std::string>& v) {
    std::lock_guard lock(m);
    return v;
  }
  static void set(std::mutex& m, std::optional<std::string>& v, std::optional<std::string> value) {
    std::lock_guard lock(m);
    v = std::move(value);
  }
  mutable std::mutex key_mutex_, access_mutex_, refresh_mutex_;
  std::optional<std::string> key_, access_, refresh_;
};

// The suite's stand-in cloud, reset before each test; the session starts
// signed in as user 42 with the fake's public key.
class CloudTest : public FakeCloudSuite {
 protected:
  void SetUp() override;

  // The paths of the requests the fake received, in order.
  std::vector<std::string> paths();

  MemorySession session;
  std::string access;
  std::string refresh;
};

}  // namespace pelnara::testing
