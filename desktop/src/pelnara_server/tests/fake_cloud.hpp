// Runs the stand-in cloud (tests/fakes/cloud) as a child process and talks
// to its control interface.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara_server/cloud_client.hpp"

namespace pelnara::cloud::testing {

// The protection headers of a logged request in the order they arrived.
inline std::vector<std::string> protection_headers(const nlohmann::json& entry) {
  std::vector<std::string> out;
  for (const auto& name : entry.at("headers")) {
    auto n = name.get<std::string>();
    if (n == "x-user-id" || n == "x-app-signature" || n == "x-encrypted-payload" || n == "content-type" ||
        n == "authorization")
      out.push_back(n);
  }
  return out;
}

class FakeCloud {
 public:
  // Starts the fake with the machine-bound key this machine derives.
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  nlohmann::json get(const std::string& name);
  nlohmann::json post(const std::string& name, const nlohmann::json& body = nlohmann::json::object());

  void reset() { post("reset"); }
  nlohmann::json log() { return get("log"); }
  std::string public_key() { return get("public-key").at("key").get<std::string>(); }
  // Tokens the fake accepts: {"access", "refresh"}.
  nlohmann::json issue(int user_id, bool with_refresh = true) {
    return post("issue", {{"userId", user_id}, {"refresh", with_refresh}});
  }
  void script(const std::string& path, const nlohmann::json& replies) {
    post("script", {{"path", path}, {"replies", replies}});
  }
  void sticky(const std::string& path, const nlohmann::json& behaviour) {
    post("script", {{"path", path}, {"sticky", behaviour}});
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A plain in-memory session, one lock per value as the application state has.
class MemorySession : public CloudSession {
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

}  // namespace pelnara::cloud::testing

#include <gtest/gtest.h>

namespace pelnara::cloud::testing {

// One fake per test process, reset before each test; the session starts
// signed in as user 42 with the fake's public key.
class CloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // The paths of the requests the fake received, in order.
  std::vector<std::string> paths();

  static inline FakeCloud* fake = nullptr;
  MemorySession session;
  std::string access;
  std::string refresh;
};

}  // namespace pelnara::cloud::testing
