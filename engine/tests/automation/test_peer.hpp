// Test support: a private registry folder and a scripted automation peer.
#pragma once
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pelnara/testing/scoped_env.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace fs = std::filesystem;

// A registry folder of its own for each test.
class RegistryFolder {
 public:
  RegistryFolder() : env_("PELNARA_AUTOMATION_DIR", folder_.str()) {}
  const fs::path& path() const { return folder_.path(); }

 private:
  // Under /tmp whatever TMPDIR says: a socket's path must fit in sun_path.
  pelnara::testing::TempFolder folder_{"/tmp"};
  pelnara::testing::ScopedEnv env_;
};

// A peer serving one socket; the handler answers each request line with the
// raw bytes to send back (an empty answer closes the connection).
class Peer {
 public:
  using Handler = std::function<std::string(const std::string&)>;
  Peer(fs::path path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 8) != 0)
      ADD_FAILURE() << "peer cannot listen on " << path_;
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string line;
      char c;
      while (::recv(client, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      std::string answer = handler_(line);
      if (!answer.empty()) (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  fs::path path_;
  Handler handler_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

