// An in-process stand-in for the Engine's loopback service: records each
// request and answers what the test scripted for its path.
#pragma once
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelnara::testing {

struct RecordedRequest {
  std::string method, path, body, content_type, nonce, signature;
  bool has_authorization = false;
  std::string authorization;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
};

class FakeEngine {
 public:
  FakeEngine() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r{req.method,
                        req.path,
                        req.body,
                        req.get_header_value("Content-Type"),
                        req.get_header_value("X-Bridge-Nonce"),
                        req.get_header_value("X-Bridge-Signature"),
                        req.has_header("Authorization"),
                        req.get_header_value("Authorization")};
      ScriptedReply reply{200, R"({"ok":true})"};
      {
        std::unique_lock lock(mutex_);
        requests_.push_back(r);
        arrived_.notify_all();
        released_.wait(lock, [&] { return held_.count(req.path) == 0; });
        auto it = scripts_.find(req.path);
        if (it != scripts_.end() && !it->second.empty()) {
          reply = it->second.front();
          if (it->second.size() > 1) it->second.pop_front();
        }
      }
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    };
    server_.Get(R"(/.*)", handler);
    server_.Post(R"(/.*)", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeEngine() {
    release_all();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Replies for a path, in turn; the last one repeats.
  void script(const std::string& path, std::vector<ScriptedReply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::deque<ScriptedReply>(replies.begin(), replies.end());
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Requests for a held path get no answer until it is released (as a long
  // Photoshop call keeps its caller waiting).
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(path);
  }
  void release_all() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    released_.notify_all();
  }
  // Waits until `count` requests have arrived; false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::set<std::string> held_;
  std::condition_variable arrived_, released_;
};

}  // namespace pelnara::testing
