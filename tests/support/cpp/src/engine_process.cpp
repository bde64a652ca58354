#include "pelnara/testing/engine_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>

#include <fstream>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "pelnara/build_settings.hpp"
#include "pelnara/testing/eventually.hpp"

namespace pelnara::testing {

namespace fs = std::filesystem;

EngineProcess::EngineProcess(const fs::path& binary, const fs::path& appdata, const Variables& overrides) {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> env_text;
  auto overridden = [&](const std::string& entry) {
    if (entry.starts_with("APPDATA=")) return true;
    for (const auto& [name, value] : overrides)
      if (entry.starts_with(name + "=")) return true;
    return false;
  };
  for (auto& entry : sandbox_.child_environment()) {
    if (!overridden(entry)) env_text.push_back(std::move(entry));
  }
  env_text.push_back("APPDATA=" + appdata.string());
  for (const auto& [name, value] : overrides) env_text.push_back(name + "=" + value);
  env_text.push_back("PELNARA_ENGINE_UNBUFFERED=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = binary.string();
  char* argv[] = {program.data(), nullptr};
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  out_reader_ = std::thread([this, fd = out[0]] { collect(fd, out_); });
  err_reader_ = std::thread([this, fd = err[0]] { collect(fd, err_); });
}

void EngineProcess::collect(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      (&into == &out_ ? out_closed_ : err_closed_) = true;
      changed_.notify_all();
      break;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

bool EngineProcess::wait_running(std::chrono::milliseconds timeout) {
  const std::string marker = "Uvicorn running on http://";
  std::unique_lock lock(mutex_);
  std::string line;
  bool found = changed_.wait_for(lock, timeout, [&] {
    auto at = err_.find(marker);
    if (at != std::string::npos) {
      auto begin = err_.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      auto end = err_.find('\n', at);
      if (end != std::string::npos) {
        line = err_.substr(begin, end - begin);
        return true;
      }
    }
    return err_closed_;
  });
  if (!found || line.empty()) return false;
  std::string after = line.substr(line.rfind(':') + 1);
  port_ = static_cast<std::uint16_t>(std::stoi(after.substr(0, after.find(' '))));
  return true;
}

std::string EngineProcess::error_output() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string EngineProcess::standard_output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

bool EngineProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || out_closed_; }) &&
         out_.find(text) != std::string::npos;
}

void EngineProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> EngineProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ < 0) return std::nullopt;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return exit_status_;
}

EngineProcess::~EngineProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  close_stdin();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::array<std::uint8_t, 32> bridge_key() {
  std::string id;
  {
    std::ifstream in("/etc/machine-id", std::ios::binary);
    id.assign(std::istreambuf_iterator<char>(in), {});
  }
  while (!id.empty() && (id.back() == '\0' || std::isspace(static_cast<unsigned char>(id.back())))) id.pop_back();
  std::size_t first = 0;
  while (first < id.size() && std::isspace(static_cast<unsigned char>(id[first]))) ++first;
  id = id.substr(first);
  if (id.empty()) id = std::string(build_settings::fallback_machine_id);
  std::string material = id + std::string(build_settings::key_salt);
  std::array<std::uint8_t, 32> key{};
  unsigned int length = 0;
  EVP_Digest(material.data(), material.size(), key.data(), &length, EVP_sha256(), nullptr);
  return key;
}

std::string sign(const std::string& endpoint, const std::string& nonce) {
  static const auto key = bridge_key();
  std::string message = endpoint + ":" + nonce;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[mac[i] >> 4];
    hex += digits[mac[i] & 15];
  }
  return hex;
}

HttpReply request(std::uint16_t port, const std::string& method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                  const std::string& content_type) {
  httplib::Client client("127.0.0.1", port);
  client.set_tcp_nodelay(true);
  client.set_keep_alive(false);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers h;
  for (const auto& [name, value] : headers) h.emplace(name, value);
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return client.Get(path, h);
    if (method == "POST") return client.Post(path, h, body, content_type);
    if (method == "PUT") return client.Put(path, h, body, content_type);
    if (method == "DELETE") return client.Delete(path, h, body, content_type);
    return client.Head(path, h);
  };
  auto result = send();
  HttpReply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.body = result->body;
  reply.location = result->get_header_value("Location");
  reply.content_type = result->get_header_value("Content-Type");
  return reply;
}

SignedReply signed_request(std::uint16_t port, const std::string& method, const std::string& endpoint,
                           const std::function<std::string()>& next_nonce, const std::string& body) {
  SignedReply out;
  for (;; ++out.resends) {
    const std::string nonce = next_nonce();
    out.reply = request(port, method, "/" + endpoint,
                        {{"X-Bridge-Nonce", nonce}, {"X-Bridge-Signature", sign(endpoint, nonce)}}, body);
    if (out.resends == kReplayResends || out.reply.status != 403) return out;
    auto refusal = nlohmann::json::parse(out.reply.body, nullptr, false);
    if (!refusal.is_object() || refusal["detail"] != "Duplicate/Old Request Detected") return out;
  }
}

HttpReply raw_exchange(std::uint16_t port, const std::string& bytes, bool close_sending_side,
                       std::chrono::milliseconds timeout) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (close_sending_side) ::shutdown(fd, SHUT_WR);
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    // One reply is enough once its head and announced body are in; without
    // a length the body runs to the end of the connection.
    auto head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = received.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end &&
          received.size() >= head_end + 4 + std::stoul(received.substr(cl + 16)))
        break;
    }
  }
  ::close(fd);
  if (received.starts_with("HTTP/1.1 ") && received.size() >= 12) {
    reply.status = std::stoi(received.substr(9, 3));
    auto head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) reply.body = received.substr(head_end + 4);
  }
  return reply;
}

}  // namespace pelnara::testing
