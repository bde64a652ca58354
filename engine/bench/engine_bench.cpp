// Signed round trips to the Engine's /get-projects, each on a new connection
// as the desktop program makes them (a replay refusal is resent with a fresh
// nonce): latency of one client, then throughput and worst latency with 8
// concurrent clients. Only answered requests (200) count.
//
//   build/engine/bench/engine_bench [sequential-requests] [seconds-of-8-client-run]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "pelnara/base/crypto.hpp"
#include "pelnara/testing/engine_process.hpp"

using namespace pelnara::testing;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::int64_t> g_nonce{0};
std::atomic<int> g_resends{0};

// Nonces rise across all clients; a request overtaken by a larger nonce is
// refused as old and resent, as the desktop does. The latency includes the
// resends.
bool one_request(std::uint16_t port, double& micros) {
  auto start = Clock::now();
  auto sent = signed_request(port, "GET", "get-projects", [] { return std::to_string(++g_nonce); });
  micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  g_resends += sent.resends;
  return sent.reply.status == 200;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int sequential = argc > 1 ? std::atoi(argv[1]) : 5000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto appdata = std::filesystem::temp_directory_path() /
                 ("pelnara-bench-" + pelnara::base::hex_lower(pelnara::base::random_bytes(6)));
  std::filesystem::create_directories(appdata);
  g_nonce = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int status = 0;
  {
    EngineProcess engine(PELNARA_ENGINE_BINARY, appdata);
    if (!engine.wait_running()) {
      std::fprintf(stderr, "engine did not start:\n%s\n", engine.error_output().c_str());
      return 1;
    }
    const auto port = engine.port();

    for (int i = 0; i < 200; ++i) {  // warm-up
      double ignored;
      one_request(port, ignored);
    }
    g_resends = 0;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(sequential));
    int failures = 0;
    for (int i = 0; i < sequential; ++i) {
      double us;
      if (!one_request(port, us)) ++failures;
      latencies.push_back(us);
    }
    std::printf("one client, %d signed requests, new connection each:\n", sequential);
    std::printf("  median %.0f us, p99 %.0f us, max %.0f us, failures %d, resends %d\n", percentile(latencies, 0.5),
                percentile(latencies, 0.99), *std::max_element(latencies.begin(), latencies.end()), failures,
                g_resends.exchange(0));

    std::atomic<bool> stop{false};
    std::mutex merge;
    std::vector<double> all;
    std::atomic<int> errors{0};
    std::vector<std::thread> clients;
    auto started = Clock::now();
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        std::vector<double> mine;
        while (!stop) {
          double us;
          if (!one_request(port, us)) ++errors;
          mine.push_back(us);
        }
        std::lock_guard lock(merge);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : clients) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    double worst = *std::max_element(all.begin(), all.end());
    std::printf("8 clients for %d s:\n", seconds);
    std::printf("  %.0f requests/s, median %.0f us, p99 %.0f us, max %.0f us, failures %d, resends %d\n",
                static_cast<double>(all.size() - static_cast<std::size_t>(errors.load())) / elapsed,
                percentile(all, 0.5), percentile(all, 0.99), worst, errors.load(), g_resends.load());
    if (percentile(latencies, 0.5) >= 1000.0 || worst >= 1e6 || failures || errors) status = 2;
  }
  std::filesystem::remove_all(appdata);
  return status;
}
