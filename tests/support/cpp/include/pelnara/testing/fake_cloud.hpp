// Runs the stand-in cloud (tests/fakes/cloud) as a child process and talks
// to its control interface.
#pragma once
#include <sys/types.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelnara::testing {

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

  // Object storage: the objects kept ({key, size, contentType}), the bytes
  // of one, and the PUT counts ({puts, inFlight, maxInFlight}).
  nlohmann::json objects() { return get("objects"); }
  std::string object(const std::string& key);
  nlohmann::json storage_stats() { return get("storage-stats"); }
  // The files lists of the presign requests, in order.
  nlohmann::json presign_batches() { return get("presign-batches"); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace pelnara::testing
