// Test and benchmark support: the real Engine program as a child process,
// requests signed with OpenSSL directly, and a raw socket exchange.
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "pelnara/testing/program_sandbox.hpp"

namespace pelnara::testing {

// The Engine started in a sandbox of its own but with APPDATA at `appdata`,
// standard input a pipe, and both output streams collected.
class EngineProcess {
 public:
  // NAME=value pairs that replace the sandbox's (a stand-in cloud's URL).
  using Variables = std::vector<std::pair<std::string, std::string>>;
  EngineProcess(const std::filesystem::path& binary, const std::filesystem::path& appdata,
                const Variables& overrides = {});
  ~EngineProcess();  // kills the process if it still runs
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Waits for the running line; false when the process ended or time ran out.
  bool wait_running(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The port as the desktop program reads it: first word after the last
  // colon of the running line.
  std::uint16_t port() const { return port_; }

  std::string error_output() const;
  std::string standard_output() const;
  // Waits until the standard output holds `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

  void close_stdin();
  // The exit status once the process has ended, nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void collect(int fd, std::string& into);

  ProgramSandbox sandbox_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool out_closed_ = false, err_closed_ = false;
  std::optional<int> exit_status_;
  std::thread out_reader_, err_reader_;
};

// The machine-bound key computed here with OpenSSL (SHA-256 of the machine
// identifier and the salt), independent of the Engine's code.
std::array<std::uint8_t, 32> bridge_key();
// Lower-case hex HMAC-SHA-256 of "<endpoint>:<nonce>".
std::string sign(const std::string& endpoint, const std::string& nonce);

struct HttpReply {
  int status = 0;  // 0: no reply (connection dropped)
  std::string body;
  std::string location;
  std::string content_type;
};

// One request on a new connection.
HttpReply request(std::uint16_t port, const std::string& method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "",
                  const std::string& content_type = "application/json");

// A signed request sent as the desktop program sends it: refused as a
// replay (a concurrent request with a larger nonce reached the check first),
// it is signed with a fresh nonce and resent, up to kReplayResends times.
inline constexpr int kReplayResends = 8;
struct SignedReply {
  HttpReply reply;
  int resends = 0;
};
SignedReply signed_request(std::uint16_t port, const std::string& method, const std::string& endpoint,
                           const std::function<std::string()>& next_nonce, const std::string& body = "");

// Sends raw bytes on a new connection, optionally closes the sending side,
// and reads until the server closes or `timeout`; status 0 when the reply
// holds no status line.
HttpReply raw_exchange(std::uint16_t port, const std::string& bytes, bool close_sending_side,
                       std::chrono::milliseconds timeout);

}  // namespace pelnara::testing
