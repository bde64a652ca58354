// A loopback update feed for tests: fixed bodies by path on 127.0.0.1.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

#include "pelnara/testing/eventually.hpp"

namespace pelnara::updater::testing {

// "chunked" paths send no length.
class Feed {
 public:
  // Returns only once the server is running, so a test can send requests straight away.
  Feed() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // Requests are handled on the server's threads while put() runs on the test's, so both take
      // the lock.
      std::lock_guard lock(mutex_);
      auto it = bodies_.find(req.path);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      if (chunked_.count(req.path)) {
        // The provider runs after this handler has returned and released the lock, so it owns a
        // copy that a later put() can't change.
        auto body = std::make_shared<std::string>(it->second);
        res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
          // A body of 10000 bytes goes out as 4096, 4096 and 1808, and the last piece ends the
          // stream. An empty body ends it at once.
          size_t n = std::min<size_t>(4096, body->size() - offset);
          if (n) sink.write(body->data() + offset, n);
          if (offset + n == body->size()) sink.done();
          return true;
        });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // The system picks a free port, known before the thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!pelnara::testing::eventually([this] { return server_.is_running(); }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)))
      throw std::runtime_error("the loopback feed did not start");
  }
  ~Feed() {
    // Stopping makes the listening call return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  void put(const std::string& path, std::string body, bool chunked = false) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
    // The mark stays: a later put() without the flag still sends that path chunked.
    if (chunked) chunked_.insert(path);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::set<std::string> chunked_;
};

}  // namespace pelnara::updater::testing
